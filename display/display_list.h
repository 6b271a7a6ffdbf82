// The display list: every active display of each display server that the
// environment names, with its place on that server's desktop, as one JSON
// array, so that a host can tell which of its displays is which output.
// Sizes are the probe's alone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/display_services.h"

namespace ostrel {

// One display server to ask: its name in the answer ("wayland", "x11") and
// how to make its services, in the process that asks it.
struct DisplayServer {
  std::string name;
  std::function<std::unique_ptr<DisplayServices>()> open;
};

// One server's displays as a JSON array of objects, each with the members
// server, id, name (only where the server names it), x, y, width and
// height, in that order. A name that is not UTF-8 has each bad byte
// replaced by U+FFFD.
std::string placementsJson(const std::string& server,
                           const std::vector<DisplayServices::Placement>& placements);

// The answers of the servers that answered (each an array from
// placementsJson, or nothing for a server that did not) as one compact
// array, in the servers' order; nothing when none answered.
std::optional<std::string> mergeAnswers(const std::vector<std::optional<std::string>>& answers);

// The list as the process (display_process.h). `argc` counts the words of
// its command line: any argument is status 1. One server is asked in the
// process itself. More than one are asked at the same time, each in a child
// process of its own (common/child.h): a child that has not answered when
// kDisplayServerLimit, less the time kept for writing the answer, has
// passed is killed and its server left out, so that a stalled server costs
// the others nothing. Status 0 with the merged answer once a server has
// answered, 1 otherwise.
int listProcess(int argc, const std::vector<DisplayServer>& servers) noexcept;

}  // namespace ostrel
