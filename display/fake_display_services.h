// Display services for tests: displays set up by the test, and a record of
// every query made.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "display/display_services.h"

namespace ostrel {

class FakeDisplayServices final : public DisplayServices {
 public:
  struct Display {
    bool active = true;
    Size size;
    Size bounds;
  };

  std::map<DisplayId, Display> displays;
  // What activeDisplays() answers; it throws DisplayServerError while
  // `reachable` is false.
  std::vector<Placement> placements;
  bool reachable = true;
  // "isActive 7", "screenSize 7", "bounds 7", in the order asked.
  std::vector<std::string> queries;

  bool isActive(DisplayId id) override {
    record("isActive", id);
    const auto it = displays.find(id);
    return it != displays.end() && it->second.active;
  }
  Size screenSize(DisplayId id) override {
    record("screenSize", id);
    return displays.at(id).size;
  }
  Size bounds(DisplayId id) override {
    record("bounds", id);
    return displays.at(id).bounds;
  }
  std::vector<Placement> activeDisplays() override {
    queries.push_back("activeDisplays");
    if (!reachable) throw DisplayServerError();
    return placements;
  }

 private:
  void record(const char* query, DisplayId id) {
    queries.push_back(std::string(query) + " " + std::to_string(id));
  }
};

}  // namespace ostrel
