// The built program, run as the host application runs it. This binary has
// no secure hardware to reach, so "create" answers {"secure":false}.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/descriptor.h"
#include "device-key/frame.h"
#include "testing/device_key_answer.h"
#include "testing/subprocess.h"
#include "testing/target_program.h"
#include "testing/time_bounds.h"

namespace ostrel {
namespace {

using harness::askText;
using harness::ProcessResult;
using harness::runProcess;

const std::string kProgram = OSTREL_DEVICE_KEY_NO_TPM;
const std::string kCreate = R"({"action":"create"})";
const std::string kAnswer = R"({"secure":false})";

void expectAnswer(const ProcessResult& r, const std::string& out) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
}

void expectErrorLine(const ProcessResult& r) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kErrorLine);
}

TEST(DeviceKeyProcess, AnswersExactBytes) {
  expectAnswer(askText(kProgram, kCreate).result, kAnswer);
  expectAnswer(askText(kProgram, kCreate + "\n", {"--help", "sign"}).result, kAnswer);
  expectAnswer(runProcess(kProgram, {.env = std::vector<std::string>{}, .input = kCreate}),
               kAnswer);
  // Without secure hardware, "enroll" answers as "create" does.
  expectAnswer(askText(kProgram, R"({"action":"enroll"})").result, kAnswer);
}

TEST(DeviceKeyProcess, FailuresAreTheErrorLine) {
  for (
      const std::string input :
      {"", "\n", "create", R"({"action":"Create"})", R"({"action":"sign","message":"aGk="})",
       R"({"action":"sign","key":"","message":""})",
       R"({"action":"sign","key":"a b=","message":""})",
       // The attestation actions need the hardware, or refuse first.
       R"({"action":"activate","attestationKey":"AAAA","credentialBlob":"AAAA","encryptedSecret":"AAAA"})",
       R"({"action":"certify","key":"AAAA","attestationKey":"AAAA","challenge":"AAAA"})",
       R"({"action":"certify","key":"AAAA","attestationKey":"AAAA","challenge":""})",
       R"({"action":"activate","attestationKey":"AAAA"})", R"({"action":"Enroll"})"}) {
    SCOPED_TRACE(input);
    expectErrorLine(askText(kProgram, input).result);
  }
}

// A module that cannot be loaded is a broken installation, not a machine
// without a TPM: the error line, even where there is no TPM to reach.
TEST(DeviceKeyProcess, ABrokenInstallationIsTheErrorLineWithoutATpmToo) {
  expectErrorLine(askText(OSTREL_DEVICE_KEY_NO_TPM_NO_MODULE, kCreate).result);
}

TEST(DeviceKeyProcess, LimitIs16384BytesOfInput) {
  const std::string padded = kCreate + std::string(kInputLimit - kCreate.size() - 1, ' ') + "\n";
  ASSERT_EQ(padded.size(), 16384u);
  expectAnswer(askText(kProgram, padded).result, kAnswer);
  expectErrorLine(askText(kProgram, padded + " ").result);
  expectErrorLine(askText(kProgram, " " + padded).result);
}

TEST(DeviceKeyProcess, HugeInputIsReadToItsEndInBoundedMemory) {
  // 400 MiB of a valid request's padding.
  const ProcessResult r = runProcess(
      kProgram, {.input = kCreate + std::string((1 << 20) - kCreate.size(), ' '), .repeat = 400});
  expectErrorLine(r);
  EXPECT_TRUE(r.inputAccepted);
  EXPECT_LT(r.maxRssKiB, 64 * 1024) << "KiB";
}

TEST(DeviceKeyProcess, ClosedOrBrokenStdoutIsAFailureNotASignal) {
  for (const auto how : {harness::Stream::brokenPipe, harness::Stream::closed}) {
    const ProcessResult r = runProcess(kProgram, {.input = kCreate, .out = how});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kErrorLine);
  }
}

TEST(DeviceKeyProcess, SlowInputIsReadWhole) {
  const ProcessResult r = runProcess(
      kProgram,
      {.input = "  " + kCreate + "\n", .piece = 2, .pause = std::chrono::milliseconds(15)});
  expectAnswer(r, kAnswer);
}

// A host that writes part of a request and then waits without closing its
// end, and one that never stops writing: the error line, kInputTime after
// the start, not a helper that reads for ever.
TEST(DeviceKeyProcess, ARequestNotWholeInItsTimeIsTheErrorLine) {
  const auto start = std::chrono::steady_clock::now();
  const auto runs = harness::runProcesses(
      kProgram, {{.input = R"({"action":"create")", .in = harness::Stream::heldOpen},
                 {.input = "                ", .repeat = std::uint64_t{1} << 40}});
  const auto took = std::chrono::steady_clock::now() - start;
  for (const auto& r : runs) expectErrorLine(r);
  EXPECT_GE(took, kInputTime);
  EXPECT_LT(took, kInputTime + harness::kOutsideRoom);
}

// A host that shares the helper's standard input with another reader,
// which takes the bytes between the helper's wait for them and its read,
// and never closes its end: the error line at the same limit, not a read
// that blocks until the writer goes. Several at once, with the request in
// pieces, so that the other reader wins some of the races.
TEST(DeviceKeyProcess, AnInputThatAnotherReaderSharesIsBoundedToo) {
  std::vector<std::string> args = {"-c", "cat >/dev/null 2>&1 & exec \"$@\"", "sh"};
  const auto command = harness::targetCommand(kProgram);
  args.insert(args.end(), command.begin(), command.end());
  const harness::ProcessOptions shared{.args = args,
                                       .input = R"({"action":)",
                                       .piece = 1,
                                       .pause = std::chrono::milliseconds(100),
                                       .in = harness::Stream::heldOpen};
  const auto start = std::chrono::steady_clock::now();
  const auto runs = harness::runProcesses("/bin/sh", std::vector(6, shared));
  const auto took = std::chrono::steady_clock::now() - start;
  for (const auto& r : runs) expectErrorLine(r);
  EXPECT_GE(took, kInputTime);
  EXPECT_LT(took, kInputTime + harness::kOutsideRoom);
}

// Limits that a host may set (prlimit, ulimit): the answer where the
// helper can give one, and otherwise the error line, never a signal.
TEST(DeviceKeyProcess, AHostsResourceLimitsAreAnAnswerOrTheErrorLine) {
#ifdef OSTREL_EMULATED
  GTEST_SKIP() << "under qemu-user the limits would be the emulator's";
#endif
  const auto limited = [](const std::string& limit, const std::string& out) {
    // LeakSanitizer's check at the end, in a sanitizer build, needs
    // descriptors of its own.
    return runProcess("/bin/sh",
                      {.args = {"-c", "exec prlimit " + limit + " -- \"$0\" " + out, kProgram},
                       .env = harness::environmentWith({"ASAN_OPTIONS=detect_leaks=0"}),
                       .input = kCreate});
  };
  // A stack of 64 KiB.
  expectAnswer(limited("--stack=65536", ""), kAnswer);
  // Room for one descriptor beyond the standard streams, and for two: too
  // few to keep both streams apart, and too few for anything after that.
  for (const char* files : {"--nofile=4", "--nofile=5"}) {
    SCOPED_TRACE(files);
    const ProcessResult r = limited(files, "");
    EXPECT_EQ(r.signal, 0);
    expectErrorLine(r);
  }
  // Standard output a file that is at the size limit: the answer cannot be
  // written (EFBIG, not SIGXFSZ's core dump).
  const std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("fsize-" + std::to_string(::getpid()));
  const ProcessResult r = limited("--fsize=0", ">" + file.string());
  std::filesystem::remove(file);
  EXPECT_EQ(r.signal, 0);
  expectErrorLine(r);
}

// A helper that a signal ends with a core dump, as it waits for its request
// with no limit on the size of a core, writes none: a core could hold the
// request and the TPM's answers.
TEST(DeviceKeyProcess, LeavesNoCore) {
#ifdef OSTREL_EMULATED
  GTEST_SKIP() << "under qemu-user the core would be the emulator's";
#endif
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("core-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const Descriptor reading(input[0]), writing(input[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, reading.get(), STDIN_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::string argv[] = {"/usr/bin/prlimit", "--core=unlimited", "--", kProgram};
  char* pointers[] = {argv[0].data(), argv[1].data(), argv[2].data(), argv[3].data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, pointers[0], &actions, nullptr, pointers, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // It waits for its request once it is the helper and asleep.
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  const auto until = std::chrono::steady_clock::now() + harness::kOutsideRoom;
  const auto waiting = [&] {
    std::error_code error;
    if (std::filesystem::read_symlink(proc / "exe", error) != std::filesystem::path(kProgram))
      return false;
    std::ifstream stat(proc / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && text.compare(close, 4, ") S ") == 0;
  };
  while (!waiting() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(pid, SIGQUIT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT);
  EXPECT_FALSE(WCOREDUMP(status));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(DeviceKeyProcess, ClosedStdinIsEmptyInput) {
  expectErrorLine(runProcess(kProgram, {.in = harness::Stream::closed}));
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Each file of the JSON conformance corpus as the value of an unknown member
// of a "create" request: y_ files are values the reader accepts, n_ files are
// not JSON.
TEST(DeviceKeyProcess, JsonConformanceCorpus) {
  const std::filesystem::path corpus = OSTREL_JSON_CORPUS;
  if (!std::filesystem::is_directory(corpus)) {
    // CI has the corpus beside the checkout: there, its absence is a fault.
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") FAIL() << "no JSON corpus at " << corpus << " in CI";
    GTEST_SKIP() << "no JSON corpus at " << corpus;
  }
  // Of the implementation-defined cases, the reader accepts numbers that
  // round to a finite double (underflow to zero, integers past 64 bits) and
  // deep nesting; it refuses numbers past the double range and every text
  // that is not UTF-8 or holds an unpaired surrogate.
  const std::set<std::string> acceptedI = {
      "i_number_double_huge_neg_exp.json",   "i_number_real_underflow.json",
      "i_number_too_big_neg_int.json",       "i_number_too_big_pos_int.json",
      "i_number_very_big_negative_int.json", "i_structure_500_nested_arrays.json"};
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    const ProcessResult r =
        askText(kProgram, R"({"action":"create","value":)" + readFile(entry.path()) + "}").result;
    if (name.starts_with("y_") || acceptedI.contains(name))
      expectAnswer(r, kAnswer);
    else
      expectErrorLine(r);
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

}  // namespace
}  // namespace ostrel
