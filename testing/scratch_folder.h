// A folder of a test's own under /tmp, made empty and gone at the end, with
// files written into it by their names within it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace ostrel::harness {

class ScratchFolder {
 public:
  // `prefix` names the folder, as /tmp/PREFIX.XXXXXX; path() is empty when
  // it cannot be made.
  explicit ScratchFolder(const std::string& prefix) {
    std::string path = "/tmp/" + prefix + ".XXXXXX";
    path_ = ::mkdtemp(path.data()) ? path : "";
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  // Writes `text` as the file `name` (a relative path, its folders made).
  void write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

 private:
  std::string path_;
};

}  // namespace ostrel::harness
