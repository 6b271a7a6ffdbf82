// The container engine from the marks that engines leave, in folders made
// up as each engine's root is.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "check/facts.h"
#include "testing/scratch_folder.h"

namespace ostrel::check {
namespace {

TEST(Container, EachEngineByItsMark) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    const char* engine;
  };
  const Case cases[] = {
      {"no container", {{"run/systemd/other", "x"}}, ""},
      {"docker", {{".dockerenv", ""}}, "docker"},
      {"podman", {{"run/.containerenv", "engine=\"podman-4.3.1\"\n"}}, "podman"},
      {"podman, which some versions give a .dockerenv too",
       {{".dockerenv", ""}, {"run/.containerenv", ""}},
       "podman"},
      {"systemd's container interface", {{"run/systemd/container", "lxc\n"}}, "lxc"},
      {"systemd's, unnamed", {{"run/systemd/container", ""}}, "unnamed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const harness::ScratchFolder root("facts_test");
    ASSERT_FALSE(root.path().empty());
    for (const auto& [name, text] : c.files) root.write(name, text);
    EXPECT_EQ(containerEngine(root.path()), c.engine);
    EXPECT_EQ(containerEngine(root.path() + "/"), c.engine);
  }
}

}  // namespace
}  // namespace ostrel::check
