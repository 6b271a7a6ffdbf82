/*
 * Checks the size rules on plain numbers, with no display server: the quarter turns of RandR and
 * Wayland, the aspect ratios that stand in for a size, and the logical extent. Most cases use a
 * 597×336 mm panel, whose unequal sides make a missed or doubled swap show.
 */
#include "display/output_size.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Only the 90 and 270 bits may swap the sides. kRotate90 with kReflectX is 18, which still holds
// bit 2 and gives 336×597; kRotate0 with kReflectX is 17, which holds neither and stays 597×336.
TEST(OutputSize, TurnsWithTheCrtc) {
  struct Case {
    std::uint16_t rotation;
    double width, height;
  };
  const Case cases[] = {
      {kRotate0, 597, 336},
      {kRotate90, 336, 597},
      {kRotate180, 597, 336},
      {kRotate270, 336, 597},
      {kRotate0 | kReflectX, 597, 336},
      {kRotate0 | kReflectY, 597, 336},
      {kRotate90 | kReflectX, 336, 597},
      {kRotate270 | kReflectX | kReflectY, 336, 597},
      {kRotate180 | kReflectY, 597, 336},
  };
  for (const auto& c : cases) {
    const Size size = desktopSize(597, 336, c.rotation);
    EXPECT_EQ(size.width, c.width) << "rotation " << c.rotation;
    EXPECT_EQ(size.height, c.height) << "rotation " << c.rotation;
  }
}

// The false cases are near misses: one millimetre off, a square, and 1600×900, which has the
// proportions of 16:9 but is not on the list. 0×0 is not a ratio either, though it is no size.
TEST(OutputSize, AspectRatiosAreNoSize) {
  struct Case {
    std::uint32_t width, height;
    bool ratio;
  };
  const Case cases[] = {
      {16, 9, true},      {9, 16, true},    {16, 10, true},   {10, 16, true},  {160, 90, true},
      {90, 160, true},    {160, 100, true}, {100, 160, true}, {40, 30, true},  {30, 40, true},
      {50, 40, true},     {40, 50, true},   {64, 48, true},   {48, 64, true},  {4, 3, true},
      {3, 4, true},       {160, 91, false}, {161, 90, false}, {16, 16, false}, {527, 296, false},
      {1600, 900, false}, {0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAspectRatioSize(c.width, c.height), c.ratio) << c.width << "x" << c.height;
    // The quarter turn shows that the list is checked whichever way the output is turned, and that
    // other sizes still swap: 160×91 comes back 91 wide.
    const Size size = desktopSize(c.width, c.height, kRotate90);
    if (c.ratio) {
      EXPECT_EQ(size.width, 0);
      EXPECT_EQ(size.height, 0);
    } else {
      EXPECT_EQ(size.width, c.height);
    }
  }
}

// wl_output gives the physical size in the panel's orientation and the
// transform beside it; the extent comes from xdg-output when there is one.
TEST(OutputSize, WaylandOutputsTurnWithTheirTransform) {
  struct Case {
    std::int32_t transform;
    double width, height;     // desktop size, mm
    double extentW, extentH;  // without xdg-output: mode 2560×1440 at scale 2
  };
  // Odd transforms are the quarter turns, flipped or not: 5 swaps as 1 does, 6 does not, like 2.
  const Case cases[] = {
      {0, 597, 336, 1280, 720}, {1, 336, 597, 720, 1280}, {2, 597, 336, 1280, 720},
      {3, 336, 597, 720, 1280}, {4, 597, 336, 1280, 720}, {5, 336, 597, 720, 1280},
      {6, 597, 336, 1280, 720}, {7, 336, 597, 720, 1280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transform);
    WaylandOutput output{.physicalWidth = 597,
                         .physicalHeight = 336,
                         .transform = c.transform,
                         .modeWidth = 2560,
                         .modeHeight = 1440,
                         .scale = 2};
    const Size size = desktopSize(output);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
    // No logical size is set yet, so the mode counts: 2560×1440 at scale 2 is 1280×720, and
    // transform 1 makes it 720×1280.
    const Size extent = logicalExtent(output);
    EXPECT_EQ(extent.width, c.extentW);
    EXPECT_EQ(extent.height, c.extentH);
    // xdg-output's logical size is taken as it is: it is in the desktop's
    // orientation already.
    output.logicalSize = Pixels{.width = 1000, .height = 700};
    // Stays 1000×700 for odd transforms too, and is not divided by the scale of 2.
    EXPECT_EQ(logicalExtent(output).width, 1000);
    EXPECT_EQ(logicalExtent(output).height, 700);
  }
}

TEST(OutputSize, WaylandSizesThatAreNoSize) {
  // Negative sides must be refused before the conversion to unsigned, where -597 would turn into
  // 4294966699 and pass as a length. One negative side is enough to make the whole size unknown.
  for (const auto& [w, h] :
       {std::pair{160, 90}, {90, 160}, {16, 10}, {0, 0}, {-597, 336}, {597, -1}}) {
    const Size size =
        desktopSize(WaylandOutput{.physicalWidth = w, .physicalHeight = h, .transform = 1});
    EXPECT_EQ(size.width, 0) << w << "x" << h;
    EXPECT_EQ(size.height, 0) << w << "x" << h;
  }
  // A scale the protocol does not allow is taken as 1, never divided by.
  const Size extent =
      logicalExtent(WaylandOutput{.modeWidth = 1920, .modeHeight = 1080, .scale = 0});
  EXPECT_EQ(extent.width, 1920);
  EXPECT_EQ(extent.height, 1080);
}

}  // namespace
}  // namespace ostrel
