// A small Wayland compositor for the probe's tests, on libwayland-server: it
// speaks the real protocol, with wl_output globals and xdg-output, for what
// no real compositor here offers (0 mm, a version-1 output, no xdg-output
// with a scale, a global removed mid-way, silence).
//
//   wayland_test_compositor SOCKET [OPTION]... [--output SPEC]...
//
// SOCKET is a name in XDG_RUNTIME_DIR. Once it listens, it prints "ready"
// and serves until SIGINT or SIGTERM; clients find the outputs' registry
// names in its registry (wayland_globals). An output SPEC is
//   WIDTH_MM,HEIGHT_MM,TRANSFORM,MODE_WIDTH,MODE_HEIGHT,SCALE,VERSION[,LOGICAL_W,LOGICAL_H]
// (the logical size, for xdg-output, defaults to the mode turned and
// divided by the scale). The outputs stand side by side in the order given,
// from 0,0; output N (from 1) is named TEST-N by wl_output (version 4) and
// XDG-N by xdg-output (version 2). Options:
//   --no-xdg-output          no zxdg_output_manager_v1 global
//   --remove-on-bind         an output's global goes when a client binds it,
//                            before any of its events
//   --silent-after-registry  once a client binds an output, nothing more is
//                            read or sent
//   --silent-mid-events      a bound output gets its geometry, then nothing
#include <wayland-server.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wayland/xdg-output-unstable-v1-server-protocol.h"

namespace {

enum class Behaviour { normal, removeOnBind, silentAfterRegistry, silentMidEvents };

struct Output {
  int width = 0, height = 0, transform = 0, modeWidth = 0, modeHeight = 0, scale = 1, version = 3,
      logicalWidth = -1, logicalHeight = -1;
  int index = 0;  // from 1, in the order given
  int x = 0;      // outputs stand side by side, in the order given
  wl_global* global = nullptr;
};

// The output's extent in logical pixels: the given one, else its mode
// turned and divided by its scale.
void logicalSize(const Output& o, int& w, int& h) {
  w = o.logicalWidth;
  h = o.logicalHeight;
  if (w >= 0) return;
  const int scale = o.scale < 1 ? 1 : o.scale;
  w = o.modeWidth / scale;
  h = o.modeHeight / scale;
  if (o.transform & 1) std::swap(w, h);
}

struct Compositor {
  wl_display* display = nullptr;
  std::vector<Output> outputs;
  Behaviour behaviour = Behaviour::normal;
  bool silent = false;   // stop serving after this dispatch
  bool stopped = false;  // told to stop
};

Compositor compositor;

void sendOutput(wl_resource* resource, const Output& o) {
  wl_output_send_geometry(resource, o.x, 0, o.width, o.height, WL_OUTPUT_SUBPIXEL_UNKNOWN, "test",
                          "output", o.transform);
  if (compositor.behaviour == Behaviour::silentMidEvents) {
    wl_client_flush(wl_resource_get_client(resource));
    compositor.silent = true;
    return;
  }
  wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED, o.modeWidth,
                      o.modeHeight, 60000);
  if (wl_resource_get_version(resource) >= 4)
    wl_output_send_name(resource, ("TEST-" + std::to_string(o.index)).c_str());
  if (wl_resource_get_version(resource) >= 2) {
    wl_output_send_scale(resource, o.scale);
    wl_output_send_done(resource);
  }
}

void releaseOutput(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
const struct wl_output_interface kOutputImplementation = {.release = releaseOutput};

void bindOutput(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
  auto& output = *static_cast<Output*>(data);
  wl_resource* resource =
      wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
  if (!resource) return;
  wl_resource_set_implementation(resource, &kOutputImplementation, &output, nullptr);
  switch (compositor.behaviour) {
    case Behaviour::removeOnBind:
      wl_global_remove(output.global);
      return;
    case Behaviour::silentAfterRegistry:
      compositor.silent = true;
      return;
    default:
      sendOutput(resource, output);
  }
}

void destroyResource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
const struct zxdg_output_v1_interface kXdgOutputImplementation = {.destroy = destroyResource};

void getXdgOutput(wl_client* client, wl_resource* manager, std::uint32_t id,
                  wl_resource* outputResource) {
  wl_resource* resource =
      wl_resource_create(client, &zxdg_output_v1_interface, wl_resource_get_version(manager), id);
  if (!resource) return;
  wl_resource_set_implementation(resource, &kXdgOutputImplementation, nullptr, nullptr);
  if (compositor.silent) return;
  const auto* o = static_cast<const Output*>(wl_resource_get_user_data(outputResource));
  if (!o) return;
  int w = 0, h = 0;
  logicalSize(*o, w, h);
  zxdg_output_v1_send_logical_position(resource, o->x, 0);
  zxdg_output_v1_send_logical_size(resource, w, h);
  if (wl_resource_get_version(resource) >= 2)
    zxdg_output_v1_send_name(resource, ("XDG-" + std::to_string(o->index)).c_str());
  if (wl_resource_get_version(resource) < 3) zxdg_output_v1_send_done(resource);
}

const struct zxdg_output_manager_v1_interface kManagerImplementation = {
    .destroy = destroyResource, .get_xdg_output = getXdgOutput};

void bindManager(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  wl_resource* resource =
      wl_resource_create(client, &zxdg_output_manager_v1_interface, static_cast<int>(version), id);
  if (resource) wl_resource_set_implementation(resource, &kManagerImplementation, nullptr, nullptr);
}

// SPEC: seven or nine integers, comma-separated (see the top).
bool parseOutput(const char* spec, Output& o) {
  int* const fields[] = {&o.width, &o.height,  &o.transform,    &o.modeWidth,    &o.modeHeight,
                         &o.scale, &o.version, &o.logicalWidth, &o.logicalHeight};
  int n = 0;
  for (const char* p = spec; n < 9; ++p) {
    char* end = nullptr;
    const long value = std::strtol(p, &end, 10);
    if (end == p) return false;
    *fields[n++] = static_cast<int>(value);
    p = end;
    if (*p == '\0') break;
    if (*p != ',') return false;
  }
  return n == 7 || n == 9;
}

int signalled(int, void*) {
  compositor.stopped = true;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SOCKET [OPTION]... [--output SPEC]...\n", argv[0]);
    return 2;
  }
  bool xdgOutput = true;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    Output o;
    if (arg == "--no-xdg-output")
      xdgOutput = false;
    else if (arg == "--remove-on-bind")
      compositor.behaviour = Behaviour::removeOnBind;
    else if (arg == "--silent-after-registry")
      compositor.behaviour = Behaviour::silentAfterRegistry;
    else if (arg == "--silent-mid-events")
      compositor.behaviour = Behaviour::silentMidEvents;
    else if (arg == "--output" && i + 1 < argc && parseOutput(argv[++i], o))
      compositor.outputs.push_back(o);
    else {
      std::fprintf(stderr, "bad argument: %s\n", arg.c_str());
      return 2;
    }
  }
  compositor.display = wl_display_create();
  if (!compositor.display || wl_display_add_socket(compositor.display, argv[1]) != 0) {
    std::fprintf(stderr, "cannot listen at %s\n", argv[1]);
    return 1;
  }
  int x = 0;
  for (Output& o : compositor.outputs) {
    int w = 0, h = 0;
    logicalSize(o, w, h);
    o.index = static_cast<int>(&o - compositor.outputs.data()) + 1;
    o.x = x;
    x += w;
    o.global =
        wl_global_create(compositor.display, &wl_output_interface, o.version, &o, bindOutput);
  }
  if (xdgOutput)
    wl_global_create(compositor.display, &zxdg_output_manager_v1_interface, 3, nullptr,
                     bindManager);
  wl_event_loop* loop = wl_display_get_event_loop(compositor.display);
  wl_event_loop_add_signal(loop, SIGTERM, signalled, nullptr);
  wl_event_loop_add_signal(loop, SIGINT, signalled, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);

  // Serves until told to stop; once silent, only a signal is heard.
  while (!compositor.silent && !compositor.stopped) {
    wl_display_flush_clients(compositor.display);
    if (wl_event_loop_dispatch(loop, -1) < 0) break;
  }
  if (compositor.silent && !compositor.stopped) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    int signal = 0;
    sigwait(&stop, &signal);
  }
  wl_display_destroy(compositor.display);
  return 0;
}
