// Sets the EDID property of a RandR output, as a monitor's driver does: for
// tests that need outputs whose EDID a client reads (the dummy driver's
// outputs have none).
//
//   x_set_edid OUTPUT_NAME HEX   on the X server of DISPLAY
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// xcb hands out replies and errors as malloc'd blocks that the caller owns, so they need free
// rather than delete. A null reply is fine, since unique_ptr then skips the deleter.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// Appends one byte per pair of digits, so "00ff" adds 0 and 255. Empty text succeeds with no
// bytes; on failure, bytes keeps the pairs already read.
bool parseHex(const std::string& text, std::vector<std::uint8_t>& bytes) {
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const long value = std::strtol(pair.c_str(), &end, 16);
    // strtol stops at the first character it can't use: for "4g", end points at the g and the pair
    // is rejected.
    if (*end != '\0') return false;
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint8_t> edid;
  if (argc != 3 || !parseHex(argv[2], edid)) {
    std::fprintf(stderr, "usage: %s OUTPUT_NAME HEX\n", argv[0]);
    return 2;
  }
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  // xcb_connect returns a non-null object even on failure, so the error state must be tested.
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot connect to the X server\n");
    return 1;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  // With DISPLAY ":0.1", screen is 1 and the iterator advances once.
  for (int i = 0; i < screen; ++i) xcb_screen_next(&screens);
  const Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          c, xcb_randr_get_screen_resources_current(c, screens.data->root), nullptr));
  const Reply<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 4, "EDID"), nullptr));
  if (!resources || !atom) return 1;
  const xcb_randr_output_t* outputs =
      xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
  for (int i = 0; i < count; ++i) {
    const Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr));
    if (!info) continue;
    // The name in the reply has no terminating NUL, hence the explicit length.
    const std::string name(
        reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
        static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
    if (name != argv[1]) continue;
    const auto cookie = xcb_randr_change_output_property_checked(
        c, outputs[i], atom->atom, XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE,
        static_cast<std::uint32_t>(edid.size()), edid.data());
    // Waits for the server's answer before disconnecting; null means the property was set.
    const Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
    xcb_disconnect(c);
    return error ? 1 : 0;
  }
  std::fprintf(stderr, "no output %s\n", argv[1]);
  xcb_disconnect(c);
  return 1;
}
