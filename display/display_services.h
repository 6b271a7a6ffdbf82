// The display services of one display server: the probe asks about one
// display, the list for all of them.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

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

  // Where one active display lies on the server's desktop.
  struct Placement {
    DisplayId id = 0;                   // as isActive() takes it
    std::optional<std::string> name{};  // the server's name for it, where it gives one
    std::int64_t x = 0, y = 0, width = 0, height = 0;
  };

  // Every display that isActive() would take as active, with its place, in
  // the server's order; empty when the server has none. Throws
  // DisplayServerError when the server cannot be reached or breaks the
  // protocol: that is not an answer that it has no display.
  virtual std::vector<Placement> activeDisplays() = 0;
};

// The display server could not be asked.
class DisplayServerError : public std::exception {
 public:
  const char* what() const noexcept override { return "display server not reached"; }
};

}  // namespace ostrel
