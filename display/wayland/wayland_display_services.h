// Display services of a Wayland compositor: a display is a wl_output,
// named by its registry name, which the compositor gives each global once
// and shows the same to every client (Chromium, and so Electron, takes it
// as the display's id).
#pragma once

#include <memory>
#include <vector>

#include "display/ask_once_display_services.h"

struct wl_display;

namespace ostrel {

// Sets the process up for Wayland, once, before the first query (main):
// libwayland's own messages (protocol errors, a lost connection) go
// nowhere, and an inherited WAYLAND_SOCKET descriptor, which libwayland
// would take before WAYLAND_DISPLAY, is dropped: the compositor asked is the
// one WAYLAND_DISPLAY names.
void setUpWaylandProcess();

class WaylandDisplayServices final : public AskOnceDisplayServices {
 public:
  WaylandDisplayServices();
  ~WaylandDisplayServices() override;
  WaylandDisplayServices(const WaylandDisplayServices&) = delete;
  WaylandDisplayServices& operator=(const WaylandDisplayServices&) = delete;

  // Every wl_output global that is not removed before its description is
  // complete, by its registry name: its logical rectangle (xdg-output's,
  // else wl_output's position and the extent of ask()), and its name from
  // wl_output 4 or xdg-output 2 where the compositor offers them. Two round
  // trips after connecting, as for ask().
  std::vector<Placement> activeDisplays() override;

 private:
  // Active: the registry advertises a global of exactly this name whose
  // interface is wl_output (a disabled output has none), and it is not
  // removed before its description is complete; not when the compositor
  // (WAYLAND_DISPLAY, found as libwayland finds it) cannot be reached or
  // breaks the protocol. Size: wl_output's physical size in the desktop's
  // orientation (output_size.h); 0 when unknown or an aspect ratio. Bounds:
  // the output's logical extent, xdg-output's logical size, else the
  // current mode, turned and divided by the scale.
  Output ask(DisplayId id) override;

  // A new connection to the compositor, for one query.
  struct Connection;
  Connection& connect();
  std::unique_ptr<Connection> connection_;
};

}  // namespace ostrel
