// How the backends turn what a display server says of an output into the
// size of the display as the desktop shows it, and its extent: the RandR
// output's millimetre size, which the X server has from the monitor's EDID,
// and the Wayland wl_output's physical size. No display server here, so that
// the rules are tested on their own, and both backends take the same ones.
#pragma once

#include <cstdint>
#include <optional>

#include "display/display_services.h"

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

// What a Wayland compositor says of one wl_output: its geometry's physical
// size (mm) and transform (wl_output.transform: 0 normal, 1 90°, 2 180°,
// 3 270°, 4–7 the same flipped), its current mode (pixels), its scale (1
// before version 2), and xdg-output's logical size when the compositor
// offers xdg-output.
// A width and height in a compositor's integer pixels.
struct Pixels {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct WaylandOutput {
  std::int32_t physicalWidth = 0;
  std::int32_t physicalHeight = 0;
  std::int32_t transform = 0;
  std::int32_t modeWidth = 0;
  std::int32_t modeHeight = 0;
  std::int32_t scale = 1;
  std::optional<Pixels> logicalSize{};
};

// The physical size in the desktop's orientation: the compositor gives it
// in the panel's own, so a transform that turns by 90 or 270 degrees,
// flipped or not, swaps it; an aspect-ratio size, or a negative one, is
// unknown (0 × 0), as on RandR.
Size desktopSize(const WaylandOutput& output);

// The extent in the desktop's logical pixels, as the estimate test takes
// it: xdg-output's logical size, else the current mode turned with the
// transform and divided by the scale (a scale below 1 counts as 1).
Size logicalExtent(const WaylandOutput& output);

}  // namespace ostrel
