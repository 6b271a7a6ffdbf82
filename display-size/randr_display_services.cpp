#include "randr_display_services.h"

#include <cstring>
#include <stdexcept>

namespace ostrel {
namespace {

// The errors of a request, if any; RandR replies come with them.
struct FreeError {
  void operator()(xcb_generic_error_t* e) const { std::free(e); }
};
using Error = std::unique_ptr<xcb_generic_error_t, FreeError>;

constexpr std::string_view kNonDesktop = "non-desktop";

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
    const auto version = xcb_randr_query_version(c, 1, 5);
    xcb_generic_error_t* e = nullptr;
    const Reply<xcb_randr_query_version_reply_t> reply(xcb_randr_query_version_reply(c, version, &e));
    Error error(e);
    if (!randr || !randr->present || !reply ||
        (reply->major_version == 1 && reply->minor_version < 2)) {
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

bool RandrDisplayServices::isDesktop(xcb_connection_t* c, DisplayId id) {
  xcb_generic_error_t* e = nullptr;
  const Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, /*only_if_exists=*/1, kNonDesktop.size(), kNonDesktop.data()), &e));
  Error atomError(e);
  if (!atom || atom->atom == XCB_ATOM_NONE) return true;  // no output has the property
  const Reply<xcb_randr_get_output_property_reply_t> property(xcb_randr_get_output_property_reply(
      c,
      xcb_randr_get_output_property(c, id, atom->atom, XCB_ATOM_INTEGER, 0, 1, /*delete=*/0,
                                    /*pending=*/0),
      &e));
  Error propertyError(e);
  if (!property || property->format != 32 || property->num_items != 1) return true;
  std::int32_t value = 0;
  std::memcpy(&value, xcb_randr_get_output_property_data(property.get()), sizeof value);
  return value == 0;
}

bool RandrDisplayServices::isActive(DisplayId id) {
  try {
    const auto& info = outputInfo(id);
    return info.connection == XCB_RANDR_CONNECTION_CONNECTED && info.crtc != XCB_NONE &&
           isDesktop(connection(), id);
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
