#include "device-key/watched_call.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/deadline.h"
#include "device-key/contract/key_store.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

// What the child leaves for this process, in memory that both map.
struct alignas(16) Shared {
  std::atomic<int> returned{0};  // set, with release, once `status` and the result are written
  int status = 0;
};

class SharedMemory {
 public:
  explicit SharedMemory(std::size_t size) : size_(size) {
    // No file: an anonymous mapping takes -1 for the descriptor.
    // cppcheck-suppress invalidFunctionArg
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw KeyStoreError("cannot map memory for the TPM child");
    data_ = static_cast<std::byte*>(p);
  }
  ~SharedMemory() { ::munmap(data_, size_); }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  std::byte* data() const { return data_; }

 private:
  std::size_t size_;
  std::byte* data_;
};

// Closes every descriptor from `from` up to `to` (both included); none when
// `from` > `to`.
void closeRange(int from, int to) {
  if (from > to) return;
  if (::close_range(static_cast<unsigned>(from), static_cast<unsigned>(to), 0) == 0) return;
  // A kernel older than 5.9: one by one, up to the limit of descriptors.
  const long limit = std::min<long>(to, ::sysconf(_SC_OPEN_MAX));
  for (long fd = from; fd <= limit; ++fd) ::close(static_cast<int>(fd));
}

// In the child: /dev/null as the standard streams, and no descriptor but
// `keep` and `watch` besides, so that the child holds nothing of the host's
// (its pipes least of all) while the kernel keeps it.
void keepOnly(int keep, int watch) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) ::_exit(1);
  for (int fd = 0; fd <= 2; ++fd)
    if (::dup2(null, fd) < 0) ::_exit(1);
  int low = std::min(keep, watch), high = std::max(keep, watch);
  if (low < 0) low = high;
  closeRange(3, low - 1);
  closeRange(low + 1, high - 1);
  closeRange(high + 1, ~0U >> 1);
}

[[noreturn]] void runChild(pid_t parent, int keep, int watch, std::span<std::byte> memory,
                           const std::function<int(int, std::span<std::byte>)>& call) {
  // Killed with this process, whenever the kernel lets it go; a parent gone
  // already before that was set leaves nothing to answer.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
  std::signal(SIGPIPE, SIG_IGN);
  keepOnly(keep, watch);
  auto* shared = reinterpret_cast<Shared*>(memory.data());
  int status = 1;
  try {
    status = call(watch, memory.subspan(sizeof(Shared)));
  } catch (...) {
  }
  shared->status = status;
  shared->returned.store(1, std::memory_order_release);
  // The end of the pipe tells the parent; the device closes with the
  // process, which the parent does not wait for.
  ::close(watch);
  ::_exit(0);
}

}  // namespace

int callWatched(std::span<std::byte> result, Descriptor keep,
                const std::function<int(int, std::span<std::byte>)>& call,
                milliseconds firstLimit) {
  // This process lets go of `keep` as soon as the child has it, so that the
  // child's is the last reference: closing the kernel's TPM device may wait
  // for the TPM too (the resource manager flushes what the file had loaded).
  const SharedMemory memory(sizeof(Shared) + result.size());
  new (memory.data()) Shared;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw KeyStoreError("cannot make the TPM child's pipe");
  Descriptor reader(ends[0]), writer(ends[1]);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) throw KeyStoreError("cannot start the TPM child");
  if (child == 0)
    runChild(parent, keep.get(), writer.get(), {memory.data(), sizeof(Shared) + result.size()},
             call);
  keep.reset();
  writer.reset();
  const auto giveUp = [&](const char* why) {
    ::kill(child, SIGKILL);
    throw KeyStoreError(why);
  };
  auto deadline = Clock::now() + firstLimit;
  std::uint32_t records[64];
  std::size_t partial = 0;  // bytes of a record not read whole yet
  for (;;) {
    pollfd p{.fd = reader.get(), .events = POLLIN, .revents = 0};
    const int left = millisecondsLeft(deadline);
    if (left == 0) {
      ::kill(child, SIGKILL);
      throw WatchedCallTimedOut();
    }
    const int ready = ::poll(&p, 1, left);
    if (ready < 0 && errno != EINTR) giveUp("cannot wait for the TPM child");
    if (ready <= 0) continue;
    auto* bytes = reinterpret_cast<std::byte*>(records);
    const ssize_t n = ::read(reader.get(), bytes + partial, sizeof records - partial);
    if (n < 0) {
      if (errno == EINTR) continue;
      giveUp("cannot read the TPM child's deadlines");
    }
    if (n == 0) break;
    const std::size_t have = partial + static_cast<std::size_t>(n);
    const std::size_t whole = have / sizeof records[0];
    // Only the last deadline counts: each replaces the one before.
    if (whole > 0) deadline = Clock::now() + milliseconds(records[whole - 1]);
    partial = have % sizeof records[0];
    std::memmove(bytes, bytes + whole * sizeof records[0], partial);
  }
  // The child has returned and is ending; it is reaped now if it has ended,
  // and otherwise by whoever inherits it.
  ::waitpid(child, nullptr, WNOHANG);
  const auto* shared = reinterpret_cast<const Shared*>(memory.data());
  if (shared->returned.load(std::memory_order_acquire) != 1)
    throw KeyStoreError("the TPM child ended without an answer");
  std::memcpy(result.data(), memory.data() + sizeof(Shared), result.size());
  return shared->status;
}

}  // namespace ostrel
