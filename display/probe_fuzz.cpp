// Fuzz target: the probe's argument and estimate rules on the fake display
// services, answering from the input, and the backends' rules that turn what
// a display server says into those answers. Input: one byte of flags
// (argument count, activity, where the answers come from), four doubles
// (width, height, bounds width, bounds height), then the argument text.
// With flag 8 the answers are those of a Wayland output, with flag 16 those
// of a RandR output, made by the backends' rules from the doubles' bytes read
// as the server's integers; the result is checked against a plain statement
// of those rules, written apart from the code. Before the first input, both
// the code and that statement are held to a table of known answers, so that
// a rule stated wrongly in both places is caught too.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display/fake_display_services.h"
#include "display/output_size.h"
#include "display/probe.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The estimate: an extent of E dots at 72 dots per inch is E × 25.4 mm
// divided by 72, in double precision, the product first; a measurement is
// taken for that estimate when it deviates from it by strictly less than
// 0.1 mm (so never when the deviation is NaN).
bool near(double measured, double extent) {
  const double product = extent * 25.4;
  const double estimate = product / 72;
  const double deviation = std::fabs(measured - estimate);
  return deviation < 0.1;
}

// Sizes that monitors put in place of a size, in either orientation: the
// aspect ratios 16:9, 16:10 and 4:3 written in centimetres; Chromium's
// 40 × 30, 50 × 40, 160 × 90 and 160 × 100 mm; and 64 × 48 (4:3 × 16).
bool ratio(double w, double h) {
  const auto is = [&](double a, double b) { return (w == a && h == b) || (w == b && h == a); };
  return is(16, 9) || is(16, 10) || is(4, 3) || is(40, 30) || is(50, 40) || is(160, 90) ||
         is(160, 100) || is(64, 48);
}

// What the display server said, and what the plain rules make of it.
struct Answers {
  ostrel::Size size, bounds;
};

Answers wayland(const std::int32_t v[8], ostrel::Size& expectedSize, ostrel::Size& expectedBounds) {
  const ostrel::WaylandOutput o{
      .physicalWidth = v[0],
      .physicalHeight = v[1],
      .transform = v[2],
      .modeWidth = v[3],
      .modeHeight = v[4],
      .scale = v[5],
      .logicalSize = (v[6] & 1) != 0 ? std::optional(ostrel::Pixels{v[6], v[7]}) : std::nullopt};
  const bool turned = (v[2] % 2) != 0;
  double w = v[0], h = v[1];
  if (w < 0 || h < 0 || ratio(w, h)) w = h = 0;
  expectedSize = turned ? ostrel::Size{h, w} : ostrel::Size{w, h};
  if (o.logicalSize) {
    expectedBounds = {static_cast<double>(v[6]), static_cast<double>(v[7])};
  } else {
    const double scale = v[5] >= 1 ? v[5] : 1;
    expectedBounds = turned ? ostrel::Size{v[4] / scale, v[3] / scale}
                            : ostrel::Size{v[3] / scale, v[4] / scale};
  }
  return {ostrel::desktopSize(o), ostrel::logicalExtent(o)};
}

Answers randr(const std::uint32_t v[3], ostrel::Size& expectedSize) {
  const auto rotation = static_cast<std::uint16_t>(v[2]);
  double w = v[0], h = v[1];
  if (ratio(w, h)) w = h = 0;
  const bool turned = (rotation & (ostrel::kRotate90 | ostrel::kRotate270)) != 0;
  expectedSize = turned ? ostrel::Size{h, w} : ostrel::Size{w, h};
  return {ostrel::desktopSize(v[0], v[1], rotation), {}};
}

// What the probe prints for a display of `size` and `bounds`: its line, or
// "" when it declines.
std::string printed(ostrel::Size size, ostrel::Size bounds) {
  ostrel::FakeDisplayServices displays;
  displays.displays[7] = {true, size, bounds};
  const char* argv[] = {"ostrel-display-size", "7", nullptr};
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  ostrel::probe(2, argv, displays, out);
  std::fclose(out);
  std::string line(buffer, length);
  std::free(buffer);
  return line;
}

// Known answers, from the rules' own list of edge cases.
void checkKnownAnswers() {
  const double nan = std::nan("");
  const double inf = INFINITY;
  const struct {
    ostrel::Size size, bounds;
    const char* line;
  } estimates[] = {
      {{508.0, 317.5}, {1440, 900}, ""},
      {{508.05, 317.45}, {1440, 900}, ""},
      {{508.0, 317.6}, {1440, 900}, "508.000 317.600\n"},
      {{508.1, 317.5}, {1440, 900}, "508.100 317.500\n"},
      {{0.1, 0.1}, {0, 0}, "0.100 0.100\n"},
      {{300, 200}, {nan, 900}, "300.000 200.000\n"},
      {{0.5, 12.3456}, {1440, 900}, "0.500 12.346\n"},
      {{0, 300}, {1440, 900}, ""},
      {{-5, 300}, {1440, 900}, ""},
      {{300, 0}, {1440, 900}, ""},
      {{inf, 300}, {1440, 900}, ""},
      {{300, nan}, {1440, 900}, ""},
  };
  for (const auto& e : estimates) {
    check(printed(e.size, e.bounds) == e.line);
    const bool declined =
        !(e.size.width > 0 && e.size.height > 0 && std::isfinite(e.size.width) &&
          std::isfinite(e.size.height)) ||
        (near(e.size.width, e.bounds.width) && near(e.size.height, e.bounds.height));
    check(declined == (*e.line == '\0'));
  }
  const struct {
    std::uint32_t width, height;
    bool unknown;
  } sizes[] = {{16, 9, true},      {9, 16, true},   {16, 10, true},    {4, 3, true},
               {3, 4, true},       {40, 30, true},  {50, 40, true},    {160, 90, true},
               {100, 160, true},   {64, 48, true},  {527, 296, false}, {17, 9, false},
               {1600, 900, false}, {16, 90, false}, {0, 0, true}};
  for (const auto& s : sizes) {
    const ostrel::Size made = ostrel::desktopSize(s.width, s.height, ostrel::kRotate0);
    check((made.width == 0 && made.height == 0) == s.unknown);
    check(ratio(s.width, s.height) == (s.unknown && s.width != 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  checkKnownAnswers();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 + 4 * sizeof(double)) return 0;
  double values[4];
  std::memcpy(values, data + 1, sizeof values);
  // From a backend's rules: the sizes that it gives the probe.
  if (data[0] & 8) {
    std::int32_t raw[8];
    std::memcpy(raw, data + 1, sizeof raw);
    ostrel::Size size, bounds;
    const Answers made = wayland(raw, size, bounds);
    check(made.size.width == size.width && made.size.height == size.height &&
          made.bounds.width == bounds.width && made.bounds.height == bounds.height);
    values[0] = size.width, values[1] = size.height, values[2] = bounds.width,
    values[3] = bounds.height;
  } else if (data[0] & 16) {
    std::uint32_t raw[3];
    std::memcpy(raw, data + 1, sizeof raw);
    ostrel::Size size;
    const Answers made = randr(raw, size);
    check(made.size.width == size.width && made.size.height == size.height);
    values[0] = size.width, values[1] = size.height;
  }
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
    displays.displays[displayId] = {
        static_cast<bool>(data[0] & 1), {values[0], values[1]}, {values[2], values[3]}};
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
