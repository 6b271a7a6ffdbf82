// Display services of an X server, through RandR: a display is a RandR
// output, named by its XID ("Identifier" in `xrandr --verbose`).
#pragma once

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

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
  // monitor's EDID; 0 when unknown. Never a size the server made up.
  Size screenSize(DisplayId id) override;

  // The width and height of the output's CRTC.
  Size bounds(DisplayId id) override;

 private:
  struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
  };
  template <class T>
  using Reply = std::unique_ptr<T, FreeReply>;

  // The connection, opened on first use; nullptr when it cannot be.
  xcb_connection_t* connection();
  // The output's information, asked once. Throws when there is none.
  const xcb_randr_get_output_info_reply_t& outputInfo(DisplayId id);

  bool opened_ = false;
  xcb_connection_t* connection_ = nullptr;
  DisplayId infoId_ = 0;
  Reply<xcb_randr_get_output_info_reply_t> info_;
};

}  // namespace ostrel
