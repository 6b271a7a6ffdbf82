#include "randr_display_services.h"

#include <stdexcept>

namespace ostrel {
namespace {

// The errors of a request, if any; RandR replies come with them.
struct FreeError {
  void operator()(xcb_generic_error_t* e) const { std::free(e); }
};
using Error = std::unique_ptr<xcb_generic_error_t, FreeError>;

}  // namespace

RandrDisplayServices::~RandrDisplayServices() {
  info_.reset();
  if (connection_) xcb_disconnect(connection_);
}

xcb_connection_t* RandrDisplayServices::connection() {
  if (!opened_) {
    opened_ = true;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return nullptr;
    }
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (!randr || !randr->present) {
      xcb_disconnect(c);
      return nullptr;
    }
    // As a client of RandR 1.5, the probe is told that non-desktop outputs
    // (head-mounted displays, with the "non-desktop" property) are
    // disconnected, so they are never taken for a desktop display.
    xcb_generic_error_t* e = nullptr;
    const Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), &e));
    Error error(e);
    if (!version || version->major_version < 1 ||
        (version->major_version == 1 && version->minor_version < 2)) {
      xcb_disconnect(c);
      return nullptr;
    }
    connection_ = c;
  }
  return connection_;
}

const xcb_randr_get_output_info_reply_t& RandrDisplayServices::outputInfo(DisplayId id) {
  if (!info_ || infoId_ != id) {
    xcb_connection_t* c = connection();
    if (!c) throw std::runtime_error("no display server");
    xcb_generic_error_t* e = nullptr;
    info_.reset(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, id, XCB_CURRENT_TIME), &e));
    Error error(e);
    infoId_ = id;
    if (!info_ || info_->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
      info_.reset();
      throw std::runtime_error("no such output");
    }
  }
  return *info_;
}

bool RandrDisplayServices::isActive(DisplayId id) {
  try {
    const auto& info = outputInfo(id);
    return info.connection == XCB_RANDR_CONNECTION_CONNECTED && info.crtc != XCB_NONE;
  } catch (const std::runtime_error&) {
    return false;
  }
}

Size RandrDisplayServices::screenSize(DisplayId id) {
  const auto& info = outputInfo(id);
  return {static_cast<double>(info.mm_width), static_cast<double>(info.mm_height)};
}

Size RandrDisplayServices::bounds(DisplayId id) {
  xcb_connection_t* c = connection();
  const xcb_randr_crtc_t crtc = outputInfo(id).crtc;
  xcb_generic_error_t* e = nullptr;
  const Reply<xcb_randr_get_crtc_info_reply_t> reply(
      xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, XCB_CURRENT_TIME), &e));
  Error error(e);
  if (!reply || reply->status != XCB_RANDR_SET_CONFIG_SUCCESS)
    throw std::runtime_error("no CRTC information");
  return {static_cast<double>(reply->width), static_cast<double>(reply->height)};
}

}  // namespace ostrel
