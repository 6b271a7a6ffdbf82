#include "display-size/randr_display_services.h"

#include <xcb/randr.h>

#include <cstdlib>
#include <memory>

#include "display-size/output_size.h"

namespace ostrel {
namespace {

// Replies and errors are the caller's to free.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;
using Error = Reply<xcb_generic_error_t>;

}  // namespace

RandrDisplayServices::~RandrDisplayServices() {
  if (connection_) xcb_disconnect(connection_);
}

// Three round trips after the connection set-up, each waiting only for what
// the next requests need: the extension's opcode; then the version and the
// output, sent together (the server handles them in order, so the output is
// asked as by a RandR 1.5 client); then the output's CRTC.
RandrDisplayServices::Output RandrDisplayServices::ask(DisplayId id) {
  if (!connection_) connection_ = xcb_connect(nullptr, nullptr);
  xcb_connection_t* c = connection_;
  if (xcb_connection_has_error(c)) return {};
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (!randr || !randr->present) return {};

  // As a client of RandR 1.5, the probe is told that non-desktop outputs
  // (head-mounted displays, with the "non-desktop" property) are
  // disconnected, so they are never taken for a desktop display.
  const auto versionCookie = xcb_randr_query_version(c, 1, 5);
  const auto outputCookie = xcb_randr_get_output_info(c, id, XCB_CURRENT_TIME);
  xcb_generic_error_t* e = nullptr;
  const Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, versionCookie, &e));
  Error versionError(e);
  e = nullptr;
  const Reply<xcb_randr_get_output_info_reply_t> info(
      xcb_randr_get_output_info_reply(c, outputCookie, &e));
  Error infoError(e);
  if (!version || version->major_version < 1 ||
      (version->major_version == 1 && version->minor_version < 2))
    return {};
  if (!info || info->status != XCB_RANDR_SET_CONFIG_SUCCESS ||
      info->connection != XCB_RANDR_CONNECTION_CONNECTED || info->crtc == XCB_NONE)
    return {};

  e = nullptr;
  const Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
      c, xcb_randr_get_crtc_info(c, info->crtc, XCB_CURRENT_TIME), &e));
  Error crtcError(e);
  if (!crtc || crtc->status != XCB_RANDR_SET_CONFIG_SUCCESS) return {};
  return {.active = true,
          .size = desktopSize(info->mm_width, info->mm_height, crtc->rotation),
          .bounds = {static_cast<double>(crtc->width), static_cast<double>(crtc->height)}};
}

}  // namespace ostrel
