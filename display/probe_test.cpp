/*
 * Runs probe() in-process against a fake set of display services and checks three things together:
 * the returned status, the exact text printed and the ordered list of queries made. The tests go
 * through runProbe, which turns a list of words into a command line and captures the output in
 * memory. The query list shows how far a run got: refused arguments leave it empty, an inactive
 * display stops it after isActive, and an active one reaches bounds even when its size is then
 * rejected.
 */
#include "display/probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "display/fake_display_services.h"

namespace ostrel {
namespace {

using Queries = std::vector<std::string>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Outcome {
  int status;
  std::string out;
};

Outcome runProbe(FakeDisplayServices& displays, std::vector<const char*> args) {
  // The program's name takes slot 0, so an empty `args` gives argc 1. The array has no closing
  // null pointer, which works because probe() reads argv[1] only once argc is known to be 2.
  args.insert(args.begin(), "ostrel-display-size");
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* out = open_memstream(&buffer, &length);
  const int status = probe(static_cast<int>(args.size()), args.data(), displays, out);
  // Closing comes before the copy: open_memstream brings `buffer` and `length` up to date only on
  // a flush or close. The buffer is then the caller's to free.
  std::fclose(out);
  Outcome run{status, std::string(buffer, length)};
  std::free(buffer);
  return run;
}

// A display with a measured size that is no estimate.
FakeDisplayServices oneDisplay(DisplayId id) {
  FakeDisplayServices displays;
  // 1920 x 1080 dots estimate to about 677.3 x 381 mm, far from 597 x 336, so this size gets
  // printed.
  displays.displays[id] = {true, {597, 336}, {1920, 1080}};
  return displays;
}

TEST(Probe, Arguments) {
  struct Case {
    std::vector<const char*> args;
    DisplayId queried;  // 0: refused before any query
  };
  const Case cases[] = {
      {{}, 0},
      {{"7", "7"}, 0},
      {{"0"}, 0},
      {{""}, 0},
      {{"   "}, 0},
      {{"-1"}, 0},
      {{"4294967296"}, 0},
      {{"18446744073709551615"}, 0},
      {{"184467440737095516150"}, 0},
      {{"-18446744073709551615"}, 1},  // strtoul negates: 1
      {{"7 "}, 0},
      {{"7\n"}, 0},
      {{"7.0"}, 0},
      {{"7a"}, 0},
      {{"0x1F"}, 0},
      {{"4294967295"}, 4294967295u},
      {{"  7"}, 7},
      {{"\t\n+7"}, 7},
      {{"007"}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    // Refused cases still get an active display 7, so that "7 " or "7a", if wrongly parsed as 7,
    // would print a size and fail.
    FakeDisplayServices displays = oneDisplay(c.queried ? c.queried : 7);
    const Outcome run = runProbe(displays, c.args);
    if (c.queried == 0) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(displays.queries, Queries{});
    } else {
      const std::string id = std::to_string(c.queried);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.out, "597.000 336.000\n");
      EXPECT_EQ(displays.queries, (Queries{"isActive " + id, "screenSize " + id, "bounds " + id}));
    }
  }
}

TEST(Probe, InactiveOrUnknownDisplayMakesNoOtherQuery) {
  // Both runs share this fake, so its query list accumulates across them.
  FakeDisplayServices displays = oneDisplay(7);
  displays.displays[7].active = false;
  EXPECT_EQ(runProbe(displays, {"7"}).status, 1);
  EXPECT_EQ(runProbe(displays, {"8"}).status, 1);
  EXPECT_EQ(displays.queries, (Queries{"isActive 7", "isActive 8"}));
}

TEST(Probe, SizesAndTheEstimate) {
  struct Case {
    Size size;
    Size bounds;
    const char* out;  // nullptr: status 1, nothing printed
  };
  // An estimate needs both deviations strictly below 0.1: 317.6 against 317.5 is not, so that size
  // is printed although its width matches exactly. NaN or infinite bounds never match.
  const Case cases[] = {
      {{0, 300}, {1920, 1080}, nullptr},
      {{-0.0, 300}, {1920, 1080}, nullptr},
      {{-5, 300}, {1920, 1080}, nullptr},
      {{300, 0}, {1920, 1080}, nullptr},
      {{300, -1e-300}, {1920, 1080}, nullptr},
      {{kInf, 300}, {1920, 1080}, nullptr},
      {{300, -kInf}, {1920, 1080}, nullptr},
      {{kNaN, 300}, {1920, 1080}, nullptr},
      {{300, kNaN}, {1920, 1080}, nullptr},
      // 1440 x 900 dots at 72 dpi is 508.0 x 317.5 mm.
      {{508.0, 317.5}, {1440, 900}, nullptr},
      {{508.05, 317.45}, {1440, 900}, nullptr},
      {{508.0, 317.6}, {1440, 900}, "508.000 317.600\n"},
      {{508.1, 317.5}, {1440, 900}, "508.100 317.500\n"},
      {{507.95, 317.5}, {1440, 900}, nullptr},
      {{0.1, 0.1}, {0, 0}, "0.100 0.100\n"},
      {{300, 200}, {kNaN, 0}, "300.000 200.000\n"},
      {{0.5, 12.3456}, {1920, 1080}, "0.500 12.346\n"},
      {{597, 336}, {kInf, kInf}, "597.000 336.000\n"},
      {{1e6, 2.25}, {1920, 1080}, "1000000.000 2.250\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size.width) + " x " + std::to_string(c.size.height));
    FakeDisplayServices displays;
    displays.displays[3] = {true, c.size, c.bounds};
    const Outcome run = runProbe(displays, {"3"});
    EXPECT_EQ(run.status, c.out ? 0 : 1);
    // The null is replaced first, since a std::string can't be compared with a null pointer.
    EXPECT_EQ(run.out, c.out ? c.out : "");
    // Both size queries are made before any check.
    EXPECT_EQ(displays.queries, (Queries{"isActive 3", "screenSize 3", "bounds 3"}));
  }
}

}  // namespace
}  // namespace ostrel
