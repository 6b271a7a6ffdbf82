// Benchmark baseline: a client that only opens and closes its connection to
// the default display, as the probe does around its queries.
#include <xcb/xcb.h>

int main() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const int status = xcb_connection_has_error(c) ? 1 : 0;
  xcb_disconnect(c);
  return status;
}
