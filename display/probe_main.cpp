#include <cstdlib>

#include "display/probe.h"
#include "display/randr/randr_display_services.h"
#include "display/wayland/wayland_display_services.h"

// In a Wayland session the identifier is a wl_output's registry name, and
// the compositor is asked, never X: the same number means something else
// there.
int main(int argc, char* argv[]) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland && *wayland) {
    ostrel::setUpWaylandProcess();
    ostrel::WaylandDisplayServices displays;
    return ostrel::probeProcess(argc, argv, displays);
  }
  ostrel::RandrDisplayServices displays;
  return ostrel::probeProcess(argc, argv, displays);
}
