#include "display/randr/randr_display_services.h"

#include <xcb/randr.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "display/output_size.h"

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

xcb_connection_t* RandrDisplayServices::connection() {
  if (!connection_) connection_ = xcb_connect(nullptr, &screen_);
  if (xcb_connection_has_error(connection_)) return nullptr;
  return connection_;
}

namespace {

// As a client of RandR 1.5, a client is told that non-desktop outputs
// (head-mounted displays, with the "non-desktop" property) are
// disconnected, so they are never taken for a desktop display.
xcb_randr_query_version_cookie_t askVersion(xcb_connection_t* c) {
  return xcb_randr_query_version(c, 1, 5);
}

// Whether the server has RandR 1.2 or later: outputs and CRTCs.
bool hasOutputs(xcb_connection_t* c, xcb_randr_query_version_cookie_t cookie) {
  xcb_generic_error_t* e = nullptr;
  const Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, cookie, &e));
  const Error error(e);
  return version && (version->major_version > 1 ||
                     (version->major_version == 1 && version->minor_version >= 2));
}

// Whether the output is connected (not a non-desktop output) and on a CRTC,
// whose reply showsAPicture then needs.
bool onACrtc(const xcb_randr_get_output_info_reply_t* info) {
  return info && info->status == XCB_RANDR_SET_CONFIG_SUCCESS &&
         info->connection == XCB_RANDR_CONNECTION_CONNECTED && info->crtc != XCB_NONE;
}

// The rule of an active output, the probe's and the list's: it shows a
// picture, connected and on a CRTC whose reply (`crtc`, null when there is
// none) came from the current configuration.
bool showsAPicture(const xcb_randr_get_output_info_reply_t* info,
                   const xcb_randr_get_crtc_info_reply_t* crtc) {
  return onACrtc(info) && crtc && crtc->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

}  // namespace

std::vector<RandrDisplayServices::Placement> RandrDisplayServices::activeDisplays() {
  xcb_connection_t* c = connection();
  if (!c) throw DisplayServerError();
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (xcb_connection_has_error(c)) throw DisplayServerError();
  if (!randr || !randr->present) return {};
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_ && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) throw DisplayServerError();

  const auto versionCookie = askVersion(c);
  const auto resourcesCookie = xcb_randr_get_screen_resources_current(c, screens.data->root);
  const bool outputs = hasOutputs(c, versionCookie);
  xcb_generic_error_t* e = nullptr;
  const Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(c, resourcesCookie, &e));
  const Error resourcesError(e);
  if (xcb_connection_has_error(c)) throw DisplayServerError();
  if (!outputs || !resources) return {};

  // Every output and every CRTC in one round trip.
  const xcb_randr_output_t* ids = xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
  const xcb_randr_crtc_t* crtcIds = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  const int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
  const xcb_timestamp_t time = resources->config_timestamp;
  std::vector<xcb_randr_get_output_info_cookie_t> outputCookies;
  outputCookies.reserve(static_cast<std::size_t>(outputCount));
  for (int i = 0; i < outputCount; ++i)
    outputCookies.push_back(xcb_randr_get_output_info(c, ids[i], time));
  std::vector<xcb_randr_get_crtc_info_cookie_t> crtcCookies;
  crtcCookies.reserve(static_cast<std::size_t>(crtcCount));
  for (int i = 0; i < crtcCount; ++i)
    crtcCookies.push_back(xcb_randr_get_crtc_info(c, crtcIds[i], time));
  std::vector<Reply<xcb_randr_get_crtc_info_reply_t>> crtcs;
  crtcs.reserve(crtcCookies.size());
  std::vector<Reply<xcb_randr_get_output_info_reply_t>> infos;
  infos.reserve(outputCookies.size());
  for (const auto cookie : outputCookies) {
    e = nullptr;
    infos.emplace_back(xcb_randr_get_output_info_reply(c, cookie, &e));
    const Error error(e);
  }
  for (const auto cookie : crtcCookies) {
    e = nullptr;
    crtcs.emplace_back(xcb_randr_get_crtc_info_reply(c, cookie, &e));
    const Error error(e);
  }
  if (xcb_connection_has_error(c)) throw DisplayServerError();

  std::vector<Placement> placements;
  for (int i = 0; i < outputCount; ++i) {
    const auto* info = infos[static_cast<std::size_t>(i)].get();
    const xcb_randr_get_crtc_info_reply_t* crtc = nullptr;
    for (int j = 0; info && j < crtcCount; ++j)
      if (crtcIds[j] == info->crtc) crtc = crtcs[static_cast<std::size_t>(j)].get();
    if (!showsAPicture(info, crtc)) continue;
    const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info));
    placements.push_back(
        {.id = ids[i],
         .name = std::string(name,
                             static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info))),
         .x = crtc->x,
         .y = crtc->y,
         .width = crtc->width,
         .height = crtc->height});
  }
  return placements;
}

// Three round trips after the connection set-up, each waiting only for what
// the next requests need: the extension's opcode; then the version and the
// output, sent together (the server handles them in order, so the output is
// asked as by a RandR 1.5 client); then the output's CRTC.
RandrDisplayServices::Output RandrDisplayServices::ask(DisplayId id) {
  xcb_connection_t* c = connection();
  if (!c) return {};
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (!randr || !randr->present) return {};

  const auto versionCookie = askVersion(c);
  const auto outputCookie = xcb_randr_get_output_info(c, id, XCB_CURRENT_TIME);
  const bool outputs = hasOutputs(c, versionCookie);
  xcb_generic_error_t* e = nullptr;
  const Reply<xcb_randr_get_output_info_reply_t> info(
      xcb_randr_get_output_info_reply(c, outputCookie, &e));
  Error infoError(e);
  if (!outputs || !onACrtc(info.get())) return {};

  e = nullptr;
  const Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
      c, xcb_randr_get_crtc_info(c, info->crtc, XCB_CURRENT_TIME), &e));
  Error crtcError(e);
  if (!showsAPicture(info.get(), crtc.get())) return {};
  return {.active = true,
          .size = desktopSize(info->mm_width, info->mm_height, crtc->rotation),
          .bounds = {static_cast<double>(crtc->width), static_cast<double>(crtc->height)}};
}

}  // namespace ostrel
