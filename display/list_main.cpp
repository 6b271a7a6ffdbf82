#include <cstdlib>
#include <memory>
#include <vector>

#include "display/display_list.h"
#include "display/randr/randr_display_services.h"
#include "display/wayland/wayland_display_services.h"

namespace {

bool named(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

}  // namespace

// Each display server that the environment names: the compositor of
// WAYLAND_DISPLAY (never libwayland's default socket) and the X server of
// DISPLAY, both when both are set, as in a Wayland session with Xwayland.
int main(int argc, char*[]) {
  std::vector<ostrel::DisplayServer> servers;
  if (named("WAYLAND_DISPLAY")) {
    ostrel::setUpWaylandProcess();
    servers.push_back(
        {"wayland", [] { return std::make_unique<ostrel::WaylandDisplayServices>(); }});
  }
  if (named("DISPLAY"))
    servers.push_back({"x11", [] { return std::make_unique<ostrel::RandrDisplayServices>(); }});
  return ostrel::listProcess(argc, servers);
}
