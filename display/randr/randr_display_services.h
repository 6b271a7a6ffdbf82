// Display services of an X server, through RandR: a display is a RandR
// output, named by its XID ("Identifier" in `xrandr --verbose`).
#pragma once

#include <xcb/xcb.h>

#include "display/ask_once_display_services.h"

namespace ostrel {

class RandrDisplayServices final : public AskOnceDisplayServices {
 public:
  RandrDisplayServices() = default;
  ~RandrDisplayServices() override;
  RandrDisplayServices(const RandrDisplayServices&) = delete;
  RandrDisplayServices& operator=(const RandrDisplayServices&) = delete;

  // Every connected output with a CRTC, as ask() takes them active, with its
  // CRTC's rectangle and its name; of the screen that DISPLAY names, from
  // its current resources (GetScreenResourcesCurrent: what the server has,
  // without probing the monitors again). Three round trips after the
  // connection set-up: the extension; the version and the resources; every
  // output and every CRTC at once.
  std::vector<Placement> activeDisplays() override;

 private:
  // Active: the output exists, is connected (a non-desktop output counts as
  // disconnected) and has a CRTC, i.e. is switched on; not when the server
  // (the default display, from DISPLAY) cannot be reached or has no RandR
  // 1.2. Size: the output's own millimetre size, which the server has from
  // the monitor's EDID, turned as the desktop is (output_size.h); 0 when
  // unknown or when the EDID holds an aspect ratio in its place; never a
  // size the server made up. Bounds: the width and height of its CRTC.
  Output ask(DisplayId id) override;

  // The connection to the server of DISPLAY, made once; null when it cannot
  // be made.
  xcb_connection_t* connection();

  xcb_connection_t* connection_ = nullptr;
  int screen_ = 0;
};

}  // namespace ostrel
