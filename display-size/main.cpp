#include <wayland-client.h>

#include <cstdarg>
#include <cstdlib>

#include "display-size/probe.h"
#include "display-size/randr_display_services.h"
#include "display-size/wayland_display_services.h"

namespace {

// libwayland's own messages (protocol errors, a lost connection) go nowhere.
void ignoreLog(const char*, va_list) {}

}  // namespace

// In a Wayland session the identifier is a wl_output's registry name, and
// the compositor is asked, never X: the same number means something else
// there.
int main(int argc, char* argv[]) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    wl_log_set_handler_client(ignoreLog);
    // libwayland would take an inherited WAYLAND_SOCKET descriptor before
    // WAYLAND_DISPLAY; the compositor asked is the one WAYLAND_DISPLAY names.
    ::unsetenv("WAYLAND_SOCKET");
    ostrel::WaylandDisplayServices displays;
    return ostrel::probeProcess(argc, argv, displays);
  }
  ostrel::RandrDisplayServices displays;
  return ostrel::probeProcess(argc, argv, displays);
}
