// How the RandR backend turns an output's millimetre size, as the X server
// has it from the monitor's EDID, into the size of the display as the
// desktop shows it. No X here, so that the rules are tested on their own.
#pragma once

#include <cstdint>

#include "display_services.h"

namespace ostrel {

// RandR rotation and reflection bits, as GetCrtcInfo reports them.
enum Rotation : std::uint16_t {
  kRotate0 = 1,
  kRotate90 = 2,
  kRotate180 = 4,
  kRotate270 = 8,
  kReflectX = 16,
  kReflectY = 32,
};

// Whether width × height (mm) is one of the sizes that monitors and TVs put
// into the EDID in place of a size: an aspect ratio, in centimetres or in
// millimetres. Either orientation.
bool isAspectRatioSize(std::uint32_t width, std::uint32_t height);

// The output's size in the orientation of the desktop: the CRTC's extent is
// rotated, the EDID size is not, so a CRTC turned by 90 or 270 degrees swaps
// width and height. Reflections change nothing. A size on the aspect-ratio
// list is unknown: 0 × 0.
Size desktopSize(std::uint32_t width, std::uint32_t height, std::uint16_t rotation);

}  // namespace ostrel
