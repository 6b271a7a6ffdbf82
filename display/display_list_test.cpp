/*
 * Checks the JSON text of the display list without a display server or child process:
 * placementsJson() is compared byte for byte, member order included, and its output then feeds
 * mergeAnswers() as the servers' answers.
 */
#include "display/display_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel {
namespace {

using Placement = DisplayServices::Placement;

// The second display takes the edges: the largest 32-bit id must stay unsigned, negative positions
// keep their sign, and a missing name leaves the member out instead of writing null.
TEST(DisplayList, OneServersDisplaysInItsOrder) {
  const std::vector<Placement> placements = {
      {.id = 78, .name = "DP-1", .x = 1920, .y = 0, .width = 2560, .height = 1440},
      {.id = 4294967295u,
       .name = std::nullopt,
       .x = -1280,
       .y = -1024,
       .width = 1280,
       .height = 1024},
  };
  EXPECT_EQ(placementsJson("x11", placements),
            R"([{"server":"x11","id":78,"name":"DP-1","x":1920,"y":0,"width":2560,"height":1440},)"
            R"({"server":"x11","id":4294967295,"x":-1280,"y":-1024,"width":1280,"height":1024}])");
  // No display is still an answer, an empty array.
  EXPECT_EQ(placementsJson("wayland", {}), "[]");
}

// The length 9 counts five plain characters, the bad byte, a quote, a backslash and a newline. The
// bad byte becomes the three bytes of U+FFFD; the other three are escaped.
TEST(DisplayList, NamesThatAreNotUtf8AreMended) {
  const std::vector<Placement> placements = {{.id = 12,
                                              .name = std::string("HDMI-\xff\"\\\n", 9),
                                              .x = 0,
                                              .y = 0,
                                              .width = 1,
                                              .height = 1}};
  EXPECT_EQ(placementsJson("wayland", placements),
            "[{\"server\":\"wayland\",\"id\":12,\"name\":\"HDMI-\xef\xbf\xbd\\\"\\\\\\n\","
            "\"x\":0,\"y\":0,\"width\":1,\"height\":1}]");
}

TEST(DisplayList, MergesTheServersThatAnswered) {
  const std::string wayland =
      placementsJson("wayland", {{.id = 12, .name = "DP-1", .width = 9, .height = 9}});
  const std::string x11 =
      placementsJson("x11", {{.id = 33, .name = "XWAYLAND0", .width = 9, .height = 9}});
  // The cut answer lacks its closing bracket, so it does not parse and is dropped whole, leaving
  // the other server's text unchanged.
  const struct {
    const char* what;
    std::vector<std::optional<std::string>> answers;
    std::optional<std::string> merged;
  } cases[] = {
      {"no server", {}, std::nullopt},
      {"none answered", {std::nullopt, std::nullopt}, std::nullopt},
      {"one answered, with no display", {std::nullopt, "[]"}, "[]"},
      {"both, in the servers' order",
       {wayland, x11},
       R"([{"server":"wayland","id":12,"name":"DP-1","x":0,"y":0,"width":9,"height":9},)"
       R"({"server":"x11","id":33,"name":"XWAYLAND0","x":0,"y":0,"width":9,"height":9}])"},
      {"a cut answer counts as none", {wayland.substr(0, wayland.size() - 1), x11}, x11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mergeAnswers(c.answers), c.merged);
  }
}

}  // namespace
}  // namespace ostrel
