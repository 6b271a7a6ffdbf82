// Fuzz target: the probe's argument and estimate rules on the fake display
// services, answering from the input. Input: one byte of flags (argument count,
// activity), four doubles (width, height, bounds width, bounds height), then
// the argument text.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_display_services.h"
#include "probe.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool near(double measured, double extent) {
  return std::fabs(measured - extent * 25.4 / 72) < 0.1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + 4 * sizeof(double)) return 0;
  double values[4];
  std::memcpy(values, data + 1, sizeof values);
  const std::string argument(reinterpret_cast<const char*>(data) + 1 + sizeof values,
                             size - 1 - sizeof values);
  const int argc = (data[0] & 6) == 0 ? 1 : (data[0] & 6) == 2 ? 3 : 2;
  // The identifier as strtoull reads it, which on this platform is strtoul's
  // reading; a NUL inside the argument ends it, as on a real command line.
  char* end = nullptr;
  const unsigned long long id = std::strtoull(argument.c_str(), &end, 10);
  const bool accepted = argc == 2 && id >= 1 && id <= 0xffffffffULL && *end == '\0';
  const auto displayId = static_cast<ostrel::DisplayId>(id);

  // The one display there is: the one the argument names, when it names one.
  ostrel::FakeDisplayServices displays;
  if (accepted)
    displays.displays[displayId] = {static_cast<bool>(data[0] & 1), {values[0], values[1]},
                                    {values[2], values[3]}};
  const char* argv[] = {"ostrel-display-size", argument.c_str(), argument.c_str(), nullptr};

  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  const int status = ostrel::probe(argc, argv, displays, out);
  std::fclose(out);
  const std::string printed(buffer, length);
  std::free(buffer);

  if (!accepted) {
    check(status == 1 && printed.empty() && displays.queries.empty());
    return 0;
  }
  const std::string name = " " + std::to_string(displayId);
  if (!(data[0] & 1)) {
    check(status == 1 && printed.empty() &&
          displays.queries == std::vector<std::string>{"isActive" + name});
    return 0;
  }
  check(displays.queries ==
        std::vector<std::string>{"isActive" + name, "screenSize" + name, "bounds" + name});
  const double w = values[0], h = values[1];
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
