#include "display/display_list.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "common/child.h"
#include "common/io.h"
#include "display/display_process.h"

namespace ostrel {
namespace {

using Json = nlohmann::ordered_json;

// What the run keeps, of its limit, for merging and writing the answer once
// the servers' time is up.
constexpr std::chrono::milliseconds kKeptForTheAnswer{250};

// In a child process: asks `server` and writes its answer to `fd`; the
// child's status is 0 once the whole answer is written.
int answer(const DisplayServer& server, int fd) {
  const std::string text = placementsJson(server.name, server.open()->activeDisplays());
  return writeAll(fd, text, Clock::now() + kDisplayServerLimit) ? 0 : 1;
}

}  // namespace

std::string placementsJson(const std::string& server,
                           const std::vector<DisplayServices::Placement>& placements) {
  Json list = Json::array();
  for (const auto& p : placements) {
    Json o;
    o["server"] = server;
    o["id"] = p.id;
    if (p.name) o["name"] = *p.name;
    o["x"] = p.x;
    o["y"] = p.y;
    o["width"] = p.width;
    o["height"] = p.height;
    list.push_back(std::move(o));
  }
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> mergeAnswers(const std::vector<std::optional<std::string>>& answers) {
  Json merged = Json::array();
  bool answered = false;
  for (const auto& text : answers) {
    if (!text) continue;
    Json list = Json::parse(*text, nullptr, false);
    if (!list.is_array()) continue;
    answered = true;
    for (auto& o : list) merged.push_back(std::move(o));
  }
  if (!answered) return std::nullopt;
  return merged.dump(-1, ' ', false, Json::error_handler_t::replace);
}

int listProcess(int argc, const std::vector<DisplayServer>& servers) noexcept {
  return serveDisplayProcess([&](std::string& out) {
    if (argc != 1) return 1;
    // One server is asked in this process: the run's own limit bounds it.
    if (servers.size() == 1) {
      const DisplayServer& server = servers.front();
      out = placementsJson(server.name, server.open()->activeDisplays());
      return 0;
    }
    const auto deadline = Clock::now() + kDisplayServerLimit - kKeptForTheAnswer;
    // A server whose child cannot be made is one that did not answer.
    std::vector<Child> children;
    std::vector<std::optional<std::size_t>> childOf;
    for (const DisplayServer& server : servers) {
      // The child holds its pipe alone: nothing of the host's (its
      // standard output least of all) outlives the list in it.
      auto child = Child::fork(1, {}, [&](std::span<const int> ends, std::span<const int>) {
        return answer(server, ends[0]);
      });
      childOf.push_back(child ? std::optional(children.size()) : std::nullopt);
      if (child) children.push_back(std::move(*child));
    }
    Child::readUntil(children, deadline);
    std::vector<std::optional<std::string>> answers;
    for (const auto& i : childOf) {
      if (!i) {
        answers.emplace_back();
        continue;
      }
      Child& child = children[*i];
      const bool answered = child.ended() && child.finish(deadline).exitedWith(0);
      answers.push_back(answered ? std::optional(child.output(0).text) : std::nullopt);
    }
    const auto merged = mergeAnswers(answers);
    if (!merged) return 1;
    out = *merged;
    return 0;
  });
}

}  // namespace ostrel
