/*
 * Answers for one output over a connection of its own. ask() connects, lets the registry listener
 * look for the id among the compositor's globals, then binds that output and, where offered, its
 * xdg-output. The listeners only write into one State that ask() owns, and desktopSize() and
 * logicalExtent() turn what was gathered into the answer. The order is fixed: nothing can be bound
 * before the registry's globals are in, and nothing is computed before the descriptions are
 * complete.
 */
#include "display-size/wayland_display_services.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "display-size/output_size.h"
#include "wayland/xdg-output-unstable-v1-client-protocol.h"

namespace ostrel {
namespace {

// The versions bound: wl_output 2 brings scale and done; xdg-output 1
// brings the logical size and its own done.
constexpr std::uint32_t kOutputVersion = 2;
constexpr std::uint32_t kXdgOutputVersion = 1;

// Frees the client's side of an object and sends no request. One deleter serves every interface,
// since each generated type is a wl_proxy underneath.
struct ProxyDestroy {
  void operator()(wl_proxy* p) const { wl_proxy_destroy(p); }
};
using Proxy = std::unique_ptr<wl_proxy, ProxyDestroy>;
template <class T>
Proxy own(T* proxy) {
  return Proxy(reinterpret_cast<wl_proxy*>(proxy));
}

// What the registry and the output say, as the events come.
struct State {
  DisplayId id = 0;
  bool found = false;
  bool isOutput = false;
  std::uint32_t version = 0;
  std::uint32_t xdgManager = 0;  // its registry name, 0 when there is none
  bool removed = false;
  bool outputDone = false;
  bool xdgDone = false;
  WaylandOutput output;
};

void global(void* data, wl_registry*, std::uint32_t name, const char* interface,
            std::uint32_t version) {
  auto& state = *static_cast<State*>(data);
  // The id is compared before the interface, so an id that belongs to some other global is found
  // but is no output, and ask() answers inactive.
  if (name == state.id) {
    state.found = true;
    state.isOutput = std::strcmp(interface, wl_output_interface.name) == 0;
    state.version = version;
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    state.xdgManager = name;
  }
}

// Can arrive during any dispatch, which is why ask() looks at the flag after each wait.
void globalRemove(void* data, wl_registry*, std::uint32_t name) {
  auto& state = *static_cast<State*>(data);
  if (name == state.id) state.removed = true;
}

// libwayland keeps the pointer to a listener and not a copy, so these tables need static storage.
constexpr wl_registry_listener kRegistryListener{.global = global, .global_remove = globalRemove};

constexpr wl_output_listener kOutputListener{
    .geometry = [](void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t width,
                   std::int32_t height, std::int32_t, const char*, const char*,
                   std::int32_t transform) {
      auto& output = static_cast<State*>(data)->output;
      output.physicalWidth = width;
      output.physicalHeight = height;
      output.transform = transform;
    },
    .mode = [](void* data, wl_output*, std::uint32_t flags, std::int32_t width,
               std::int32_t height, std::int32_t) {
      // A compositor may describe modes that are not in use; only the current one gives the
      // extent.
      if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
      auto& output = static_cast<State*>(data)->output;
      output.modeWidth = width;
      output.modeHeight = height;
    },
    .done = [](void* data, wl_output*) { static_cast<State*>(data)->outputDone = true; },
    .scale = [](void* data, wl_output*, std::int32_t factor) {
      static_cast<State*>(data)->output.scale = factor;
    },
    .name = [](void*, wl_output*, const char*) {},
    .description = [](void*, wl_output*, const char*) {},
};

constexpr zxdg_output_v1_listener kXdgOutputListener{
    .logical_position = [](void*, zxdg_output_v1*, std::int32_t, std::int32_t) {},
    .logical_size = [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
      auto& output = static_cast<State*>(data)->output;
      output.hasLogicalSize = true;
      output.logicalWidth = width;
      output.logicalHeight = height;
    },
    .done = [](void* data, zxdg_output_v1*) { static_cast<State*>(data)->xdgDone = true; },
    .name = [](void*, zxdg_output_v1*, const char*) {},
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

}  // namespace

// The connection and every object made on it; the objects go first.
struct WaylandDisplayServices::Connection {
  // Proxies must be destroyed while their display still exists. Left to the members' own
  // destruction, they would go after the disconnect.
  ~Connection() {
    objects.clear();
    if (display) wl_display_disconnect(display);
  }
  wl_display* display = nullptr;
  std::vector<Proxy> objects;
};

// Defined here, where Connection is complete, as its unique_ptr needs.
WaylandDisplayServices::WaylandDisplayServices() = default;
WaylandDisplayServices::~WaylandDisplayServices() = default;

// Two round trips after connecting: the registry's globals; then the output
// and its xdg-output, bound together, and their events up to their done
// (with a version-1 output, which has no done, one more round trip).
WaylandDisplayServices::Output WaylandDisplayServices::ask(DisplayId id) {
  // Replaces, and so closes, the connection of an earlier ask().
  connection_ = std::make_unique<Connection>();
  wl_display* display = connection_->display = wl_display_connect(nullptr);
  if (!display) return {};
  auto& objects = connection_->objects;
  // The listeners hold this local's address, so no event may be dispatched on the connection once
  // ask() has returned.
  State state;
  state.id = id;
  wl_registry* registry = wl_display_get_registry(display);
  objects.push_back(own(registry));
  wl_registry_add_listener(registry, &kRegistryListener, &state);
  // The round trip ends after the compositor has handled the registry request, so every global it
  // had then has been announced.
  if (wl_display_roundtrip(display) < 0 || !state.found || !state.isOutput || state.removed)
    return {};

  // Binding above the advertised version is a protocol error: an advertised 4 is bound as 2, a 1
  // as 1.
  const std::uint32_t version = std::min(state.version, kOutputVersion);
  auto* output = static_cast<wl_output*>(
      wl_registry_bind(registry, id, &wl_output_interface, version));
  objects.push_back(own(output));
  wl_output_add_listener(output, &kOutputListener, &state);
  zxdg_output_v1* xdg = nullptr;
  if (state.xdgManager != 0) {
    auto* manager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
        registry, state.xdgManager, &zxdg_output_manager_v1_interface, kXdgOutputVersion));
    objects.push_back(own(manager));
    xdg = zxdg_output_manager_v1_get_xdg_output(manager, output);
    objects.push_back(own(xdg));
    zxdg_output_v1_add_listener(xdg, &kXdgOutputListener, &state);
  }
  // Each dispatch blocks until events come. A removed output may never send its done, so removal
  // ends the wait too; without an xdg-output, the output's own done is enough.
  if (version >= 2) {
    while (!state.removed && !(state.outputDone && (!xdg || state.xdgDone)))
      if (wl_display_dispatch(display) < 0) return {};
  } else if (wl_display_roundtrip(display) < 0) {
    return {};
  }
  if (state.removed) return {};
  // For example, 597×336 mm with mode 2560×1440, transform 1, scale 2 and no xdg-output gives size
  // 336×597 and bounds 720×1280.
  return {.active = true, .size = desktopSize(state.output), .bounds = logicalExtent(state.output)};
}

}  // namespace ostrel
