// The display services that the probe asks about one display.
#pragma once

#include <cstdint>

namespace ostrel {

using DisplayId = std::uint32_t;

// Two lengths, width then height.
struct Size {
  double width = 0;
  double height = 0;
};

class DisplayServices {
 public:
  virtual ~DisplayServices() = default;

  // Whether display `id` exists and shows a picture now. False for every
  // failure, an unreachable display server included.
  virtual bool isActive(DisplayId id) = 0;

  // The physical size of display `id` in millimetres, as the display itself
  // reports it; 0 when it reports none. Asked only of an active display.
  virtual Size screenSize(DisplayId id) = 0;

  // The extent of display `id` in pixels. Asked only of an active display.
  virtual Size bounds(DisplayId id) = 0;
};

}  // namespace ostrel
