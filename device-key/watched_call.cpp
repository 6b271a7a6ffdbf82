#include "device-key/watched_call.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/child.h"
#include "common/deadline.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

// What the child leaves for this process, in memory that both map; the
// result follows it.
struct alignas(16) Shared {
  std::atomic<int> returned{0};  // set, with release, once `status` and the result are written
  int status = 0;
};

// Memory that a forked child shares with this process.
class SharedMemory {
 public:
  explicit SharedMemory(std::size_t size) : size_(size) {
    // No file: an anonymous mapping takes -1 for the descriptor.
    // cppcheck-suppress invalidFunctionArg
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<std::byte*>(p);
  }
  ~SharedMemory() {
    if (data_) ::munmap(data_, size_);
  }
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  std::byte* data() const { return data_; }

 private:
  std::size_t size_;
  std::byte* data_;
};

// The last whole report in what has come through the watch, which it takes
// off; none when no report is whole yet.
std::optional<milliseconds> lastReport(std::string& text) {
  const std::size_t whole = text.size() / sizeof(std::uint32_t);
  if (whole == 0) return std::nullopt;
  std::uint32_t value;
  std::memcpy(&value, text.data() + (whole - 1) * sizeof value, sizeof value);
  text.erase(0, whole * sizeof value);
  return std::min(milliseconds(value), kLongestReport);
}

}  // namespace

WatchedCall callWatchedBytes(std::span<std::byte> result, Descriptor keep,
                             const std::function<int(int, int, std::span<std::byte>)>& call,
                             milliseconds firstLimit) {
  using Failure = WatchedCall::Failure;
  const SharedMemory memory(sizeof(Shared) + result.size());
  if (!memory.data()) return {.failure = Failure::cannotStart};
  Shared* const shared = new (memory.data()) Shared;
  const std::span<std::byte> out(memory.data() + sizeof(Shared), result.size());
  // This process lets go of `keep` as soon as the child has it, so that the
  // child's is the last reference: closing the kernel's TPM device may wait
  // for the TPM too. The child lets go of it only once this process has,
  // which the end of `released` tells it: one that was done before this
  // process had closed its copy would leave the last close, and its wait,
  // to this process.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {.failure = Failure::cannotStart};
  Descriptor released(ends[0]), releasing(ends[1]);
  const int kept[] = {released.get(), keep.get()};
  auto child = Child::fork(1, std::span<const int>(kept, keep ? 2 : 1),
                           [&](std::span<const int> outputs, std::span<const int> held) {
                             const int watch = outputs[0];
                             shared->status = call(watch, held.size() > 1 ? held[1] : -1, out);
                             shared->returned.store(1, std::memory_order_release);
                             // The end of the watch tells this process; the
                             // kept descriptor goes with the child, which
                             // this process does not wait for.
                             ::close(watch);
                             char none;
                             while (::read(held[0], &none, 1) < 0 && errno == EINTR) {
                             }
                             return 0;
                           });
  keep.reset();
  releasing.reset();
  released.reset();
  if (!child) return {.failure = Failure::cannotStart};
  auto deadline = deadlineIn(firstLimit);
  for (;;) {
    const Child::Read read = child->read(0, deadline);
    if (read == Child::Read::data) {
      // Only the last deadline counts: each replaces the one before.
      if (const auto limit = lastReport(child->text(0))) deadline = deadlineIn(*limit);
      continue;
    }
    // The child has returned and is ending, or has ended without returning,
    // or has been given up: it is killed if it is still there, and never
    // waited for.
    child->abandon();
    if (read == Child::Read::deadline) return {.failure = Failure::timedOut};
    if (read == Child::Read::failed) return {.failure = Failure::noAnswer};
    break;
  }
  if (shared->returned.load(std::memory_order_acquire) != 1) return {.failure = Failure::noAnswer};
  std::memcpy(result.data(), out.data(), result.size());
  return {.status = shared->status};
}

}  // namespace ostrel
