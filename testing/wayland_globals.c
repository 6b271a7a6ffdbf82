/* Lists the globals of the Wayland compositor that WAYLAND_DISPLAY names, in
 * one round trip: "NAME INTERFACE VERSION" a line. The tests find wl_output
 * registry names with it, and the benchmark takes it as the floor of a
 * Wayland client that asks anything. Status 1 when there is no compositor. */
#include <stdio.h>
#include <wayland-client.h>

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
  (void)data;
  (void)registry;
  printf("%u %s %u\n", name, interface, version);
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener listener = {global, global_remove};

int main(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) return 1;
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, NULL);
  const int status = wl_display_roundtrip(display) < 0 ? 1 : 0;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return status;
}
