#include "display/wayland/wayland_display_services.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "display/output_size.h"
#include "wayland/xdg-output-unstable-v1-client-protocol.h"

namespace ostrel {
namespace {

// The versions that the probe binds: wl_output 2 brings scale and done;
// xdg-output 1 brings the logical size and its own done. The list binds
// wl_output up to 4 and xdg-output up to 2, for their outputs' names.
constexpr std::uint32_t kOutputVersion = 2;
constexpr std::uint32_t kXdgOutputVersion = 1;
constexpr std::uint32_t kListOutputVersion = 4;
constexpr std::uint32_t kListXdgOutputVersion = 2;

struct ProxyDestroy {
  void operator()(wl_proxy* p) const { wl_proxy_destroy(p); }
};
using Proxy = std::unique_ptr<wl_proxy, ProxyDestroy>;
template <class T>
Proxy own(T* proxy) {
  return Proxy(reinterpret_cast<wl_proxy*>(proxy));
}

// One wl_output global and what it and its xdg-output say, as the events
// come.
struct OutputState {
  // The done events that the description is complete with, of those still
  // to come: wl_output's (version 2 on) and xdg-output's.
  enum Done : unsigned { outputDone = 1, xdgDone = 2 };
  struct Point {
    std::int32_t x = 0, y = 0;
  };

  std::uint32_t name = 0;     // the registry name
  std::uint32_t version = 0;  // as advertised
  unsigned awaited = 0;       // Done bits
  WaylandOutput output;
  Point position;                        // wl_output.geometry's
  std::optional<Point> logicalPosition;  // xdg-output's
  std::optional<std::string> outputName, xdgName;
};

// What the registry says: the outputs asked about, and the xdg-output
// manager.
struct Registry {
  std::optional<DisplayId> only;  // the one output asked about; all when empty
  std::vector<std::unique_ptr<OutputState>> outputs;
  // Those whose global was removed: kept, as their objects may still have
  // events for them, but no display.
  std::vector<std::unique_ptr<OutputState>> removed;
  std::uint32_t xdgManager = 0;  // its registry name, 0 when there is none
  std::uint32_t xdgVersion = 0;
};

void global(void* data, wl_registry*, std::uint32_t name, const char* interface,
            std::uint32_t version) {
  auto& registry = *static_cast<Registry*>(data);
  const bool isOutput = std::strcmp(interface, wl_output_interface.name) == 0;
  if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
    registry.xdgManager = name;
    registry.xdgVersion = version;
  }
  if (registry.only && *registry.only != name) return;
  if (!isOutput) return;
  auto output = std::make_unique<OutputState>();
  output->name = name;
  output->version = version;
  registry.outputs.push_back(std::move(output));
}

void globalRemove(void* data, wl_registry*, std::uint32_t name) {
  auto& registry = *static_cast<Registry*>(data);
  const auto gone = std::find_if(registry.outputs.begin(), registry.outputs.end(),
                                 [&](const auto& output) { return output->name == name; });
  if (gone == registry.outputs.end()) return;
  registry.removed.push_back(std::move(*gone));
  registry.outputs.erase(gone);
}

constexpr wl_registry_listener kRegistryListener{.global = global, .global_remove = globalRemove};

OutputState& stateOf(void* data) { return *static_cast<OutputState*>(data); }

constexpr wl_output_listener kOutputListener{
    .geometry =
        [](void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t width,
           std::int32_t height, std::int32_t, const char*, const char*, std::int32_t transform) {
          OutputState& state = stateOf(data);
          state.position = {x, y};
          state.output.physicalWidth = width;
          state.output.physicalHeight = height;
          state.output.transform = transform;
        },
    .mode =
        [](void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
           std::int32_t) {
          if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
          stateOf(data).output.modeWidth = width;
          stateOf(data).output.modeHeight = height;
        },
    .done = [](void* data, wl_output*) { stateOf(data).awaited &= ~OutputState::outputDone; },
    .scale = [](void* data, wl_output*,
                std::int32_t factor) { stateOf(data).output.scale = factor; },
    .name = [](void* data, wl_output*, const char* name) { stateOf(data).outputName = name; },
    .description = [](void*, wl_output*, const char*) {},
};

constexpr zxdg_output_v1_listener kXdgOutputListener{
    .logical_position =
        [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
          stateOf(data).logicalPosition = OutputState::Point{x, y};
        },
    .logical_size =
        [](void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
          stateOf(data).output.logicalSize = Pixels{width, height};
        },
    .done = [](void* data, zxdg_output_v1*) { stateOf(data).awaited &= ~OutputState::xdgDone; },
    .name = [](void* data, zxdg_output_v1*, const char* name) { stateOf(data).xdgName = name; },
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

}  // namespace

// The connection and every object made on it; the objects go first.
struct WaylandDisplayServices::Connection {
  ~Connection() {
    objects.clear();
    if (display) wl_display_disconnect(display);
  }
  wl_display* display = nullptr;
  std::vector<Proxy> objects;
};

namespace {

void ignoreLog(const char*, va_list) {}

}  // namespace

void setUpWaylandProcess() {
  wl_log_set_handler_client(ignoreLog);
  ::unsetenv("WAYLAND_SOCKET");
}

WaylandDisplayServices::WaylandDisplayServices() = default;
WaylandDisplayServices::~WaylandDisplayServices() = default;

namespace {

// Asks the compositor about its outputs, `only` or all of them, in two
// round trips after connecting: the registry's globals; then the outputs and
// their xdg-outputs, bound together, and their events up to their done
// (with a version-1 output, which has no done, one more round trip). The
// outputs found, each complete (those removed on the way are set apart);
// false when the compositor cannot be reached or breaks the protocol.
bool query(wl_display* display, std::vector<Proxy>& objects, std::optional<DisplayId> only,
           std::uint32_t outputVersion, std::uint32_t xdgVersion, Registry& found) {
  if (!display) return false;
  found.only = only;
  wl_registry* registry = wl_display_get_registry(display);
  objects.push_back(own(registry));
  wl_registry_add_listener(registry, &kRegistryListener, &found);
  if (wl_display_roundtrip(display) < 0) return false;

  zxdg_output_manager_v1* manager = nullptr;
  if (found.xdgManager != 0 && !found.outputs.empty()) {
    manager = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, found.xdgManager, &zxdg_output_manager_v1_interface,
                         std::min(found.xdgVersion, xdgVersion)));
    objects.push_back(own(manager));
  }
  bool versionOne = false;
  for (auto& state : found.outputs) {
    const std::uint32_t version = std::min(state->version, outputVersion);
    versionOne = versionOne || version < 2;
    // A version-1 output has no done: the round trip below stands for it.
    if (version >= 2) state->awaited |= OutputState::outputDone;
    auto* output = static_cast<wl_output*>(
        wl_registry_bind(registry, state->name, &wl_output_interface, version));
    objects.push_back(own(output));
    wl_output_add_listener(output, &kOutputListener, state.get());
    if (manager) {
      state->awaited |= OutputState::xdgDone;
      zxdg_output_v1* xdg = zxdg_output_manager_v1_get_xdg_output(manager, output);
      objects.push_back(own(xdg));
      zxdg_output_v1_add_listener(xdg, &kXdgOutputListener, state.get());
    }
  }
  // Every event of what was bound comes before the answer to a round trip.
  if (versionOne) return wl_display_roundtrip(display) >= 0;
  const auto complete = [&] {
    return std::all_of(found.outputs.begin(), found.outputs.end(),
                       [](const auto& state) { return state->awaited == 0; });
  };
  while (!complete())
    if (wl_display_dispatch(display) < 0) return false;
  return true;
}

}  // namespace

WaylandDisplayServices::Connection& WaylandDisplayServices::connect() {
  connection_ = std::make_unique<Connection>();
  connection_->display = wl_display_connect(nullptr);
  return *connection_;
}

WaylandDisplayServices::Output WaylandDisplayServices::ask(DisplayId id) {
  Connection& c = connect();
  Registry found;
  if (!query(c.display, c.objects, id, kOutputVersion, kXdgOutputVersion, found) ||
      found.outputs.empty())
    return {};
  const OutputState& state = *found.outputs.front();
  return {.active = true, .size = desktopSize(state.output), .bounds = logicalExtent(state.output)};
}

std::vector<WaylandDisplayServices::Placement> WaylandDisplayServices::activeDisplays() {
  Connection& c = connect();
  Registry found;
  if (!query(c.display, c.objects, std::nullopt, kListOutputVersion, kListXdgOutputVersion, found))
    throw DisplayServerError();
  std::vector<Placement> placements;
  for (const auto& state : found.outputs) {
    const Size extent = logicalExtent(state->output);
    placements.push_back({.id = state->name,
                          .name = state->outputName ? state->outputName : state->xdgName,
                          .x = state->logicalPosition.value_or(state->position).x,
                          .y = state->logicalPosition.value_or(state->position).y,
                          .width = static_cast<std::int64_t>(extent.width),
                          .height = static_cast<std::int64_t>(extent.height)});
  }
  return placements;
}

}  // namespace ostrel
