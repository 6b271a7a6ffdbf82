// The program on real Wayland compositors, as a host in a Wayland session
// runs it: weston's headless backend, weston's X11 backend on an Xvfb whose
// resolution sets each output's millimetres, weston with Xwayland, and the
// test compositor of testing/ for what weston does not do. Each test starts
// its own compositor, on a socket in a runtime folder of the build tree.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "display/display_process.h"
#include "testing/service.h"
#include "testing/silent_socket.h"
#include "testing/subprocess.h"
#include "testing/time_bounds.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using harness::ProcessResult;
using harness::runProcess;
using harness::Service;

const std::string kProgram = OSTREL_DISPLAY_SIZE;
const std::string kList = OSTREL_DISPLAY_LIST;
const std::string kCompositor = OSTREL_WAYLAND_TEST_COMPOSITOR;
const std::string kGlobals = OSTREL_WAYLAND_GLOBALS;
const fs::path kState = OSTREL_WAYLAND_STATE;
const fs::path kRuntime = kState / "runtime";
const int kFirstX = OSTREL_WAYLAND_TEST_X_DISPLAY;
// A run that waits for a display server ends at the probe's limit: not
// before it (but for the clock's granularity), and within a margin for
// starting and ending the process on a loaded machine.
constexpr std::chrono::milliseconds kLimit = kDisplayServerLimit;
constexpr auto kEndsNoSoonerThan = kLimit - 100ms;
constexpr auto kEndsWithin = kLimit + harness::kOutsideRoom;

std::vector<std::string> environment(const std::string& socket,
                                     const std::vector<std::string>& more = {}) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + kState.string(),
                                  "XDG_RUNTIME_DIR=" + kRuntime.string(),
                                  "WAYLAND_DISPLAY=" + socket};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The registry names of the compositor's wl_outputs, in the order listed.
std::vector<std::string> outputs(const std::string& socket) {
  const ProcessResult r = runProcess(kGlobals, {.env = environment(socket)});
  std::vector<std::string> names;
  std::istringstream lines(r.out);
  std::string name, interface, version;
  while (lines >> name >> interface >> version)
    if (interface == "wl_output") names.push_back(name);
  return names;
}

bool listens(const std::string& socket, std::size_t count) {
  return outputs(socket).size() >= count;
}

struct Probe {
  ProcessResult result;
  std::chrono::steady_clock::duration took;
};

Probe probe(const std::string& socket, const std::string& id,
            const std::vector<std::string>& more = {}) {
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = runProcess(kProgram, {.args = {id}, .env = environment(socket, more)});
  return {std::move(r), std::chrono::steady_clock::now() - start};
}

Probe list(const std::string& socket, const std::vector<std::string>& more = {}) {
  const auto start = std::chrono::steady_clock::now();
  ProcessResult r = runProcess(kList, {.env = environment(socket, more)});
  return {std::move(r), std::chrono::steady_clock::now() - start};
}

// What a host would take from a run: the line on success, "" otherwise, and
// nothing ever on standard error.
std::string answer(const Probe& p) {
  EXPECT_EQ(p.result.err, "");
  EXPECT_EQ(p.result.signal, 0);
  if (p.result.status != 0) {
    EXPECT_EQ(p.result.status, 1);
    EXPECT_EQ(p.result.out, "");
    return "";
  }
  return p.result.out;
}

class WaylandProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::create_directories(kRuntime);
    fs::permissions(kRuntime, fs::perms::owner_all, fs::perm_options::replace);
  }

  // The test compositor with `args` on `socket`.
  static std::unique_ptr<Service> testCompositor(const std::string& socket,
                                                 std::vector<std::string> args) {
    args.insert(args.begin(), {kCompositor, socket});
    return std::make_unique<Service>(args, environment(socket), log(socket), [&] {
      return listens(socket, 0) && fs::exists(kRuntime / socket);
    });
  }

  static std::string log(const std::string& name) { return (kState / (name + ".log")).string(); }
};

TEST_F(WaylandProbe, OnTheTestCompositor) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string answer;
  };
  // Output specs: mm width, height, transform, mode width, height, scale,
  // version[, xdg-output's logical width, height].
  const Case cases[] = {
      {"an output of version 3", {"--output", "300,200,0,1920,1080,1,3"}, "300.000 200.000\n"},
      {"version 1: no scale, no done",
       {"--output", "300,200,0,1920,1080,1,1"},
       "300.000 200.000\n"},
      {"version 1, turned", {"--output", "300,200,3,1920,1080,1,1"}, "200.000 300.000\n"},
      {"0 mm is no size", {"--output", "0,0,0,1920,1080,1,3"}, ""},
      {"0 mm one way", {"--output", "300,0,0,1920,1080,1,3"}, ""},
      {"an aspect ratio", {"--output", "16,9,0,1920,1080,1,3"}, ""},
      // 1440×720 at scale 2 is 720×360 logical pixels, 254×127 mm at 72 dpi.
      {"the estimate, from the mode and the scale",
       {"--no-xdg-output", "--output", "254,127,0,1440,720,2,3"},
       ""},
      {"not the estimate at scale 1",
       {"--no-xdg-output", "--output", "254,127,0,1440,720,1,3"},
       "254.000 127.000\n"},
      {"the estimate, from xdg-output's logical size",
       {"--output", "254,127,0,1920,1080,1,3,720,360"},
       ""},
      {"xdg-output's logical size wins over the mode",
       {"--output", "254,127,0,1440,720,2,3,721,360"},
       "254.000 127.000\n"},
      {"the global removed mid-way",
       {"--remove-on-bind", "--output", "300,200,0,1920,1080,1,3"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto compositor = testCompositor("wayland-test", c.args);
    const auto names = outputs("wayland-test");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(answer(probe("wayland-test", names[0])), c.answer);
  }
}

TEST_F(WaylandProbe, OnlyAWlOutputOfThatNameIsADisplay) {
  const auto compositor = testCompositor("wayland-test", {"--output", "300,200,0,1920,1080,1,3"});
  const auto names = outputs("wayland-test");
  ASSERT_EQ(names.size(), 1u);
  const std::string other = std::to_string(std::stoul(names[0]) + 1);  // the xdg-output manager
  for (const std::string& id : {other, std::string("4000000000"), " " + names[0]}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(answer(probe("wayland-test", id)), id == " " + names[0] ? "300.000 200.000\n" : "");
  }
  // Whatever libwayland would print goes nowhere.
  EXPECT_EQ(answer(probe("wayland-test", names[0], {"WAYLAND_DEBUG=1"})), "300.000 200.000\n");
  // The socket found as libwayland finds it: an absolute path too.
  EXPECT_EQ(answer(probe((kRuntime / "wayland-test").string(), names[0])), "300.000 200.000\n");
}

// A compositor that stops answering ends the run at the limit, silent.
TEST_F(WaylandProbe, ACompositorThatFallsSilentEndsTheRunAtTheLimit) {
  for (const char* how : {"--silent-after-registry", "--silent-mid-events"}) {
    SCOPED_TRACE(how);
    const auto compositor =
        testCompositor("wayland-test", {how, "--output", "300,200,0,1920,1080,1,3"});
    const auto names = outputs("wayland-test");
    ASSERT_EQ(names.size(), 1u);
    const Probe p = probe("wayland-test", names[0]);
    EXPECT_EQ(answer(p), "");
    EXPECT_GE(p.took, kEndsNoSoonerThan);
    EXPECT_LT(p.took, kEndsWithin);
  }
}

// A socket that takes the connection and never answers, where the Wayland
// socket is and where an X display's is.
TEST_F(WaylandProbe, ASilentSocketEndsTheRunAtTheLimit) {
  const int x = kFirstX + 2;
  const fs::path xSocket = "/tmp/.X11-unix/X" + std::to_string(x);
  for (const fs::path& path : {kRuntime / "wayland-silent", xSocket}) {
    SCOPED_TRACE(path);
    const harness::SilentSocket silent(path);
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r =
        path == xSocket
            ? runProcess(kProgram,
                         {.args = {"78"},
                          .env = std::vector<std::string>{"DISPLAY=:" + std::to_string(x)}})
            : runProcess(kProgram, {.args = {"1"}, .env = environment("wayland-silent")});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer({r, took}), "");
    EXPECT_GE(took, kEndsNoSoonerThan);
    EXPECT_LT(took, kEndsWithin);
  }
  // A host that starts the probe with SIGALRM blocked (the mask is
  // inherited) does not take the limit away.
  const harness::SilentSocket silent(kRuntime / "wayland-silent");
  sigset_t alarm, before;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &before);
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r =
      runProcess(kProgram, {.args = {"1"}, .env = environment("wayland-silent")});
  const auto took = std::chrono::steady_clock::now() - start;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  EXPECT_EQ(answer({r, took}), "");
  EXPECT_LT(took, kEndsWithin);
}

// WAYLAND_DISPLAY names the compositor, even with a WAYLAND_SOCKET that a
// host's environment carries.
TEST_F(WaylandProbe, WaylandDisplayNamesTheCompositor) {
  const auto compositor = testCompositor("wayland-test", {"--output", "300,200,0,1920,1080,1,3"});
  const auto names = outputs("wayland-test");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(answer(probe("wayland-test", names[0], {"WAYLAND_SOCKET=0"})), "300.000 200.000\n");
}

// weston's headless backend: its outputs' millimetres equal their pixels.
TEST_F(WaylandProbe, WestonHeadlessTurnsTheSizeWithTheTransform) {
  struct Case {
    const char* transform;
    const char* answer;
  };
  for (const auto& [transform, expected] :
       {Case{"normal", "1024.000 640.000\n"}, Case{"rotate-90", "640.000 1024.000\n"},
        Case{"rotate-180", "1024.000 640.000\n"}, Case{"rotate-270", "640.000 1024.000\n"},
        Case{"flipped-rotate-90", "640.000 1024.000\n"}, Case{"flipped", "1024.000 640.000\n"}}) {
    SCOPED_TRACE(transform);
    const std::string socket = std::string("weston-") + transform;
    const Service weston(
        {"/usr/bin/weston", "--backend=headless-backend.so", "--socket=" + socket, "--width=1024",
         "--height=640", std::string("--transform=") + transform, "--no-config", "--idle-time=0"},
        environment(socket), log(socket), [&] { return listens(socket, 1); });
    const auto names = outputs(socket);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(answer(probe(socket, names[0])), expected);
  }
}

// weston's X11 backend on an Xvfb: each output's millimetres are its pixels
// times the X screen's millimetres per pixel, which Xvfb's -dpi sets.
TEST_F(WaylandProbe, WestonOnXvfbSizesAspectRatiosAndTheEstimate) {
  struct Output {
    const char* mode;
    const char* transform;
  };
  struct Case {
    const char* dpi;
    const char* screen;
    std::vector<Output> outputs;
    std::multiset<std::string> answers;
  };
  const Case cases[] = {
      // 10 pixels a millimetre: 1000×800 is 100×80 mm; 1600×900 is 160×90,
      // an aspect ratio.
      {"254",
       "4000x3000x24",
       {{"1000x800", "normal"}, {"1000x600", "rotate-90"}, {"1600x900", "normal"}},
       {"100.000 80.000\n", "60.000 100.000\n", ""}},
      // 72 dpi on a screen of 3600×1800 (1270×635 mm): 720×360 is 254×127
      // mm, the estimate exactly; 1000×800 is 352×282 mm, not quite.
      {"72",
       "3600x1800x24",
       {{"720x360", "normal"}, {"1000x800", "normal"}},
       {"", "352.000 282.000\n"}},
  };
  int display = kFirstX;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    const std::string x = ":" + std::to_string(display++);
    const fs::path xSocket = "/tmp/.X11-unix/X" + x.substr(1);
    const Service xvfb({"/usr/bin/Xvfb", x, "-screen", "0", c.screen, "-dpi", c.dpi, "-nolisten",
                        "tcp", "-noreset"},
                       environment(""), log("xvfb" + x.substr(1)),
                       [&] { return fs::exists(xSocket); });
    const std::string socket = std::string("weston-x11-") + c.dpi;
    const fs::path ini = kState / (socket + ".ini");
    {
      std::ofstream config(ini);
      config << "[core]\nidle-time=0\n";
      for (std::size_t i = 0; i < c.outputs.size(); ++i)
        config << "[output]\nname=screen" << i << "\nmode=" << c.outputs[i].mode
               << "\ntransform=" << c.outputs[i].transform << "\n";
    }
    const Service weston({"/usr/bin/weston", "--backend=x11-backend.so", "--use-pixman",
                          "--output-count=" + std::to_string(c.outputs.size()),
                          "--socket=" + socket, "--config=" + ini.string()},
                         environment(socket, {"DISPLAY=" + x}), log(socket),
                         [&] { return listens(socket, c.outputs.size()); });
    std::multiset<std::string> answers;
    for (const auto& name : outputs(socket)) answers.insert(answer(probe(socket, name)));
    EXPECT_EQ(answers, c.answers);
  }
}

// In a Wayland session with Xwayland both variables are set: the number is
// a registry name, and X is never asked, not even when the compositor is
// gone.
TEST_F(WaylandProbe, UnderXwaylandTheRegistryNameCounts) {
  const std::string socket = "weston-xwayland";
  const Service weston(
      {"/usr/bin/weston", "--backend=headless-backend.so", "--socket=" + socket, "--width=800",
       "--height=600", "--no-config", "--idle-time=0", "--xwayland"},
      environment(socket), log(socket), [&] {
        std::ifstream in(log(socket));
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("xserver listening on display") != std::string::npos && listens(socket, 1);
      });
  std::ifstream in(log(socket));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string said = "listening on display ";
  const auto at = text.find(said);
  ASSERT_NE(at, std::string::npos);
  const auto number = text.substr(
      at + said.size(), text.find_first_not_of(":0123456789", at + said.size()) - at - said.size());
  const std::string x = "DISPLAY=" + number;
  const auto names = outputs(socket);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(answer(probe(socket, names[0], {x})), "800.000 600.000\n");
  EXPECT_EQ(answer(probe("wayland-absent", names[0], {x})), "");

  // The list asks both, and gives each output with its server; Xwayland's
  // output stands where the compositor's does.
  const std::string listed = answer(list(socket, {x}));
  const std::string wayland = R"([{"server":"wayland","id":)" + names[0] + R"(,"name":")";
  EXPECT_EQ(listed.substr(0, wayland.size()), wayland) << listed;
  EXPECT_NE(listed.find(R"("x":0,"y":0,"width":800,"height":600},{"server":"x11","id":)"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find(R"(,"x":0,"y":0,"width":800,"height":600}])"), std::string::npos) << listed;
  // With the compositor gone, the X server alone; with neither, nothing.
  EXPECT_EQ(answer(list("wayland-absent", {"DISPLAY=:" + std::to_string(kFirstX + 2)})), "");
}

// The list on the test compositor, for what real compositors here do not
// offer: names from wl_output 4 and from xdg-output 2, no xdg-output at a
// scale, outputs removed while they are described, silence.
TEST_F(WaylandProbe, ListOnTheTestCompositor) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // The answer, with $1, $2 for the outputs' registry names.
    std::string answer;
  };
  const Case cases[] = {
      {"side by side, named by wl_output 4 and by xdg-output 2",
       {"--output", "300,200,0,1920,1080,1,4", "--output", "300,200,1,1280,1024,2,3"},
       R"([{"server":"wayland","id":$1,"name":"TEST-1","x":0,"y":0,"width":1920,"height":1080},)"
       R"({"server":"wayland","id":$2,"name":"XDG-2","x":1920,"y":0,"width":512,"height":640}])"},
      // A version-1 output has no scale: it counts as 1.
      {"no xdg-output: the position and the mode, turned and scaled",
       {"--no-xdg-output", "--output", "300,200,0,1920,1080,2,3", "--output",
        "300,200,1,1280,1024,2,1"},
       R"([{"server":"wayland","id":$1,"x":0,"y":0,"width":960,"height":540},)"
       R"({"server":"wayland","id":$2,"x":960,"y":0,"width":1024,"height":1280}])"},
      {"removed while described",
       {"--remove-on-bind", "--output", "300,200,0,1920,1080,1,3"},
       "[]"},
      {"no output", {}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto compositor = testCompositor("wayland-test", c.args);
    const auto names = outputs("wayland-test");
    std::string expected = c.answer;
    for (std::size_t i = 0; i < names.size(); ++i)
      for (std::size_t at; (at = expected.find("$" + std::to_string(i + 1))) != std::string::npos;)
        expected.replace(at, 2, names[i]);
    EXPECT_EQ(answer(list("wayland-test")), expected);
  }
  for (const char* how : {"--silent-after-registry", "--silent-mid-events"}) {
    SCOPED_TRACE(how);
    const auto compositor =
        testCompositor("wayland-test", {how, "--output", "300,200,0,1920,1080,1,3"});
    ASSERT_EQ(outputs("wayland-test").size(), 1u);
    const Probe p = list("wayland-test");
    EXPECT_EQ(answer(p), "");
    EXPECT_GE(p.took, kEndsNoSoonerThan);
    EXPECT_LT(p.took, kEndsWithin);
  }
}

}  // namespace
}  // namespace ostrel
