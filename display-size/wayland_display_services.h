// Display services of a Wayland compositor: a display is a wl_output,
// named by its registry name, which the compositor gives each global once
// and shows the same to every client (Chromium, and so Electron, takes it
// as the display's id). The process is set up for it first (main):
// libwayland's log silenced, and no WAYLAND_SOCKET to take the place of
// WAYLAND_DISPLAY.
#pragma once

#include <memory>

#include "display-size/ask_once_display_services.h"

struct wl_display;

namespace ostrel {

class WaylandDisplayServices final : public AskOnceDisplayServices {
 public:
  WaylandDisplayServices();
  ~WaylandDisplayServices() override;
  WaylandDisplayServices(const WaylandDisplayServices&) = delete;
  WaylandDisplayServices& operator=(const WaylandDisplayServices&) = delete;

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

  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace ostrel
