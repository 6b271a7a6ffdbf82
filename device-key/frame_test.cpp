#include "device-key/frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/descriptor.h"
#include "device-key/fake_key_store.h"

namespace ostrel {
namespace {

// A file that serve() reads from or writes to.
class MemFile {
 public:
  explicit MemFile(std::string_view content = {}) : fd_(::memfd_create("frame_test", 0)) {
    // Writing leaves the offset at the end; without the rewind serve() would read an empty
    // request.
    EXPECT_TRUE(writeAll(fd_, content));
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~MemFile() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string content() const {
    ::lseek(fd_, 0, SEEK_SET);
    return readToEnd(fd_, 1 << 20).kept;
  }

 private:
  int fd_;
};

// The proof that serve() takes: this test runs with no group to give up.
GroupGivenUp groupGone() { return PrivilegedGroup::setAside().giveUp(); }

struct Exchange {
  int status;
  std::string out, err;
};

Exchange serveBytes(std::string_view input, KeyStore& store) {
  MemFile in(input), out, err;
  const int status = serve(in.fd(), out.fd(), err.fd(), store, groupGone());
  return {status, out.content(), err.content()};
}

TEST(Frame, ErrorLineIsTheFixed43Bytes) {
  // 38 characters, five of them two bytes long in UTF-8, make 43. The literal breaks before
  // "dzenia" because the hex escape would take the d as another digit.
  EXPECT_EQ(kErrorLine,
            "Nie uda\xc5\x82o si\xc4\x99 u\xc5\xbc"
            "y\xc4\x87 klucza urz\xc4\x85"
            "dzenia.\n");
  EXPECT_EQ(kErrorLine.size(), 43u);
}

TEST(Frame, AnswersOnStdoutOnly) {
  FakeKeyStore store;
  store.available = false;
  const Exchange e = serveBytes("{\"action\":\"create\"}\n", store);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, R"({"secure":false})");
  EXPECT_EQ(e.err, "");
}

TEST(Frame, EveryFailureIsTheErrorLineOnStderrOnly) {
  FakeKeyStore store;
  store.failCreate = true;
  // The plain create request is well formed, so its failure has to come from the store, through
  // failCreate.
  for (const std::string input : {"", "{", R"({"action":"destroy"})", R"({"action":"create"})",
                                  R"({"action":"sign","key":"AAAA","message":""})"}) {
    SCOPED_TRACE(input);
    const Exchange e = serveBytes(input, store);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, kErrorLine);
  }
}

TEST(Frame, LimitCountsEveryByte) {
  const std::string request = R"({"action":"create"})";
  FakeKeyStore store;
  store.available = false;
  // The request is 19 bytes, so 16365 spaces bring it to 16384, the largest size accepted; one
  // more byte is refused, though it is only whitespace.
  const std::string atLimit = request + std::string(kInputLimit - request.size(), ' ');
  EXPECT_EQ(serveBytes(atLimit, store).status, 0);
  EXPECT_EQ(serveBytes(atLimit + " ", store).status, 1);
  EXPECT_EQ(serveBytes(request + std::string(kInputLimit - request.size(), '\n'), store).status, 0);
  store.calls.clear();
  EXPECT_EQ(serveBytes(atLimit + "\n", store).err, kErrorLine);
  EXPECT_EQ(store.calls, std::vector<std::string>{});  // run was never called
}

TEST(Frame, NonBlockingDescriptorsAreWaitedFor) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_NONBLOCK), 0);
  ASSERT_EQ(::pipe2(out, O_NONBLOCK), 0);
  std::thread writer([&] {
    const std::string request = R"({"action":"create"})";
    for (char c : request) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_TRUE(writeAll(in[1], std::string_view(&c, 1)));
    }
    ::close(in[1]);
  });
  FakeKeyStore store;
  store.available = false;
  MemFile err;
  EXPECT_EQ(serve(in[0], out[1], err.fd(), store, groupGone()), 0);
  writer.join();
  ::close(out[1]);
  EXPECT_EQ(readToEnd(out[0], 100).kept, R"({"secure":false})");
  EXPECT_EQ(err.content(), "");
  ::close(in[0]);
  ::close(out[0]);
}

// A host that writes part of a request and never closes its end, and one
// that never stops writing: the error line once the deadline has passed,
// and run is never called.
TEST(Frame, ARequestNotWholeByTheDeadlineIsTheErrorLine) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const Descriptor in(ends[0]), writer(ends[1]);
  ASSERT_TRUE(writeAll(writer.get(), R"({"action":"create")"));
  const Descriptor zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero);
  for (const int fd : {in.get(), zero.get()}) {
    FakeKeyStore store;
    store.available = false;
    MemFile out, err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        serve(fd, out.fd(), err.fd(), store, groupGone(), start + std::chrono::milliseconds(300)),
        1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(out.content(), "");
    EXPECT_EQ(err.content(), kErrorLine);
    EXPECT_EQ(store.calls, std::vector<std::string>{});
  }
}

TEST(Frame, FailedWriteOfTheAnswerIsAFailure) {
  FakeKeyStore store;
  store.available = false;
  MemFile in(R"({"action":"create"})"), err;
  EXPECT_EQ(serve(in.fd(), /*out=*/-1, err.fd(), store, groupGone()), 1);
  EXPECT_EQ(err.content(), kErrorLine);
}

}  // namespace
}  // namespace ostrel
