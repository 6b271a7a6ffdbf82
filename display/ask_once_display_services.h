// Display services that learn all they say of one display at once, the
// first time they are asked about it, and answer the probe's three
// questions from that: a backend implements ask() alone.
#pragma once

#include <optional>

#include "display/display_services.h"

namespace ostrel {

class AskOnceDisplayServices : public DisplayServices {
 public:
  bool isActive(DisplayId id) final { return output(id).active; }
  Size screenSize(DisplayId id) final { return output(id).size; }
  Size bounds(DisplayId id) final { return output(id).bounds; }

 protected:
  // What the display server says of one display.
  struct Output {
    bool active = false;
    Size size;
    Size bounds;
  };

  // Asks the display server about `id`: inactive for every failure.
  virtual Output ask(DisplayId id) = 0;

 private:
  const Output& output(DisplayId id) {
    if (!output_ || askedId_ != id) {
      output_ = ask(id);
      askedId_ = id;
    }
    return *output_;
  }

  DisplayId askedId_ = 0;
  std::optional<Output> output_;
};

}  // namespace ostrel
