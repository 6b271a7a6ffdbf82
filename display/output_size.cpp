#include "display/output_size.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ostrel {

bool isAspectRatioSize(std::uint32_t width, std::uint32_t height) {
  // Chromium's display code treats 40×30, 50×40, 160×90 and 160×100 mm as
  // unknown; EDIDs also carry the ratios themselves in centimetres (16×9,
  // 16×10, 4×3), which the X server passes on as millimetres, and 64×48
  // (4:3 at a scale of 16) is seen as well.
  static constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 8> kSizes{
      {{16, 9}, {16, 10}, {160, 90}, {160, 100}, {40, 30}, {50, 40}, {64, 48}, {4, 3}}};
  return std::any_of(kSizes.begin(), kSizes.end(), [&](const auto& s) {
    return (s.first == width && s.second == height) || (s.first == height && s.second == width);
  });
}

namespace {

// `width` × `height`, swapped when `quarterTurn`; 0 × 0 for an aspect ratio.
Size turned(std::uint32_t width, std::uint32_t height, bool quarterTurn) {
  if (isAspectRatioSize(width, height)) return {0, 0};
  const Size size{static_cast<double>(width), static_cast<double>(height)};
  if (quarterTurn) return {size.height, size.width};
  return size;
}

bool turnsAQuarter(std::int32_t transform) { return (transform & 1) != 0; }

}  // namespace

Size desktopSize(std::uint32_t width, std::uint32_t height, std::uint16_t rotation) {
  return turned(width, height, (rotation & (kRotate90 | kRotate270)) != 0);
}

Size desktopSize(const WaylandOutput& output) {
  if (output.physicalWidth < 0 || output.physicalHeight < 0) return {0, 0};
  return turned(static_cast<std::uint32_t>(output.physicalWidth),
                static_cast<std::uint32_t>(output.physicalHeight), turnsAQuarter(output.transform));
}

Size logicalExtent(const WaylandOutput& output) {
  if (output.logicalSize)
    return {static_cast<double>(output.logicalSize->width),
            static_cast<double>(output.logicalSize->height)};
  const double scale = output.scale < 1 ? 1 : output.scale;
  const Size mode{output.modeWidth / scale, output.modeHeight / scale};
  if (turnsAQuarter(output.transform)) return {mode.height, mode.width};
  return mode;
}

}  // namespace ostrel
