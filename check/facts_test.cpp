// The container engine from the marks that engines leave, in folders made
// up as each engine's root is.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "check/facts.h"

namespace ostrel::check {
namespace {

namespace fs = std::filesystem;

// A folder of its own, gone at the end.
class Root {
 public:
  Root() {
    char path[] = "/tmp/facts_test.XXXXXX";
    path_ = ::mkdtemp(path) ? path : "";
  }
  ~Root() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  const std::string& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(path_ + "/" + name).parent_path());
    std::ofstream(path_ + "/" + name, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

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
    const Root root;
    ASSERT_FALSE(root.path().empty());
    for (const auto& [name, text] : c.files) root.write(name, text);
    EXPECT_EQ(containerEngine(root.path()), c.engine);
    EXPECT_EQ(containerEngine(root.path() + "/"), c.engine);
  }
}

}  // namespace
}  // namespace ostrel::check
