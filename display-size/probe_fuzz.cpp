// Fuzz target: the probe's argument and estimate rules on display services
// that answer from the input. Input: one byte of flags (argument count,
// activity), four doubles (width, height, bounds width, bounds height), then
// the argument text.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "probe.h"

namespace {

struct Answers final : ostrel::DisplayServices {
  bool active = false;
  ostrel::Size size, extent;
  std::vector<std::pair<char, ostrel::DisplayId>> queries;

  bool isActive(ostrel::DisplayId id) override {
    queries.emplace_back('a', id);
    return active;
  }
  ostrel::Size screenSize(ostrel::DisplayId id) override {
    queries.emplace_back('s', id);
    return size;
  }
  ostrel::Size bounds(ostrel::DisplayId id) override {
    queries.emplace_back('b', id);
    return extent;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

bool near(double measured, double extent) {
  return std::fabs(measured - extent * 25.4 / 72) < 0.1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + 4 * sizeof(double)) return 0;
  Answers answers;
  answers.active = data[0] & 1;
  double values[4];
  std::memcpy(values, data + 1, sizeof values);
  answers.size = {values[0], values[1]};
  answers.extent = {values[2], values[3]};
  const std::string argument(reinterpret_cast<const char*>(data) + 1 + sizeof values,
                             size - 1 - sizeof values);
  const int argc = (data[0] & 6) == 0 ? 1 : (data[0] & 6) == 2 ? 3 : 2;
  const char* argv[] = {"ostrel-display-size", argument.c_str(), argument.c_str(), nullptr};

  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  const int status = ostrel::probe(argc, argv, answers, out);
  std::fclose(out);
  const std::string printed(buffer, length);
  std::free(buffer);

  // The identifier as strtoull reads it, which on this platform is strtoul's
  // reading; a NUL inside the argument ends it, as on a real command line.
  char* end = nullptr;
  const unsigned long long id = std::strtoull(argument.c_str(), &end, 10);
  const bool accepted = argc == 2 && id >= 1 && id <= 0xffffffffULL && *end == '\0';
  if (!accepted) {
    check(status == 1 && printed.empty() && answers.queries.empty());
    return 0;
  }
  check(!answers.queries.empty() && answers.queries[0] == std::make_pair('a', ostrel::DisplayId(id)));
  if (!answers.active) {
    check(status == 1 && printed.empty() && answers.queries.size() == 1);
    return 0;
  }
  check(answers.queries.size() == 3 && answers.queries[1].first == 's' &&
        answers.queries[2].first == 'b');
  const auto [w, h] = answers.size;
  const bool measured = std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0 &&
                        !(near(w, values[2]) && near(h, values[3]));
  if (!measured) {
    check(status == 1 && printed.empty());
    return 0;
  }
  char expected[1024];
  std::snprintf(expected, sizeof expected, "%.3f %.3f\n", w, h);
  check(status == 0 && printed == expected);
  return 0;
}
