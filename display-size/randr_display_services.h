// Display services of an X server, through RandR: a display is a RandR
// output, named by its XID ("Identifier" in `xrandr --verbose`).
#pragma once

#include <xcb/xcb.h>

#include <optional>

#include "display_services.h"

namespace ostrel {

class RandrDisplayServices final : public DisplayServices {
 public:
  RandrDisplayServices() = default;
  ~RandrDisplayServices() override;
  RandrDisplayServices(const RandrDisplayServices&) = delete;
  RandrDisplayServices& operator=(const RandrDisplayServices&) = delete;

  // The output exists, is connected (a non-desktop output counts as
  // disconnected) and has a CRTC, i.e. is switched on. False when the server
  // (the default display, from DISPLAY) cannot be reached or has no RandR 1.2.
  bool isActive(DisplayId id) override;

  // The output's own millimetre size, which the server has from the
  // monitor's EDID, turned as the desktop is (output_size.h); 0 when unknown
  // or when the EDID holds an aspect ratio in its place. Never a size the
  // server made up.
  Size screenSize(DisplayId id) override;

  // The width and height of the output's CRTC.
  Size bounds(DisplayId id) override;

 private:
  // What the server says of one output, asked all at once.
  struct Output {
    bool active = false;
    Size size;
    Size bounds;
  };

  const Output& output(DisplayId id);
  Output ask(DisplayId id);

  xcb_connection_t* connection_ = nullptr;
  DisplayId askedId_ = 0;
  std::optional<Output> output_;
};

}  // namespace ostrel
