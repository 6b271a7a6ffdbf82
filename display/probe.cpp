#include "display/probe.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "display/display_process.h"

namespace ostrel {
namespace {

static_assert(sizeof(unsigned long) == 8, "the identifier is parsed as a 64-bit value");

constexpr unsigned long kHighestId = 4294967295UL;
constexpr double kMillimetresPerInch = 25.4;
constexpr double kEstimateDotsPerInch = 72;
constexpr double kTolerance = 0.1;

// The identifier as strtoul reads it in base 10 (leading white space and one
// sign allowed), when it is 1 to 4294967295 and nothing follows it.
std::optional<DisplayId> parseId(const char* text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (value == 0 || value > kHighestId) return std::nullopt;
  if (*end != '\0') return std::nullopt;
  return static_cast<DisplayId>(value);
}

// Whether `measured` lies within the tolerance of `extent` dots at 72 dots
// per inch. A NaN deviation is not within it.
bool nearEstimate(double measured, double extent) {
  const double estimate = (extent * kMillimetresPerInch) / kEstimateDotsPerInch;
  return std::fabs(measured - estimate) < kTolerance;
}

}  // namespace

int probe(int argc, const char* const argv[], DisplayServices& displays, std::FILE* out) {
  if (argc != 2) return 1;
  const auto id = parseId(argv[1]);
  if (!id || !displays.isActive(*id)) return 1;

  const Size size = displays.screenSize(*id);
  const Size bounds = displays.bounds(*id);
  if (!std::isfinite(size.width) || !std::isfinite(size.height)) return 1;
  if (size.width <= 0 || size.height <= 0) return 1;
  if (nearEstimate(size.width, bounds.width) && nearEstimate(size.height, bounds.height)) return 1;

  std::fprintf(out, "%.3f %.3f\n", size.width, size.height);
  return 0;
}

int probeProcess(int argc, const char* const argv[], DisplayServices& displays) noexcept {
  return serveDisplayProcess([&](std::string& answer) {
    char line[1024];  // "%.3f %.3f\n" of any two doubles fits
    std::FILE* out = ::fmemopen(line, sizeof line, "w");
    if (!out) return 1;
    const int status = probe(argc, argv, displays, out);
    const long length = std::ftell(out);
    std::fclose(out);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line) return 1;
    answer.assign(line, static_cast<std::size_t>(length));
    return status;
  });
}

}  // namespace ostrel
