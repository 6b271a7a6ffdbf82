#include "output_size.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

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

TEST(OutputSize, AspectRatiosAreNoSize) {
  struct Case {
    std::uint32_t width, height;
    bool ratio;
  };
  const Case cases[] = {
      {16, 9, true},    {9, 16, true},    {16, 10, true},   {10, 16, true},  {160, 90, true},
      {90, 160, true},  {160, 100, true}, {100, 160, true}, {40, 30, true},  {30, 40, true},
      {50, 40, true},   {40, 50, true},   {64, 48, true},   {48, 64, true},  {4, 3, true},
      {3, 4, true},     {160, 91, false}, {161, 90, false}, {16, 16, false}, {527, 296, false},
      {1600, 900, false}, {0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAspectRatioSize(c.width, c.height), c.ratio) << c.width << "x" << c.height;
    const Size size = desktopSize(c.width, c.height, kRotate90);
    if (c.ratio) {
      EXPECT_EQ(size.width, 0);
      EXPECT_EQ(size.height, 0);
    } else {
      EXPECT_EQ(size.width, c.height);
    }
  }
}

}  // namespace
}  // namespace ostrel
