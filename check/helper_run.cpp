#include "check/helper_run.h"

#include <sys/wait.h>

#include <optional>
#include <vector>

#include "common/child.h"
#include "device-key/error_line.h"

namespace ostrel::check {

HelperRun runHelper(const std::string& helper, const std::string& request,
                    std::chrono::milliseconds limit, std::string* out) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  auto started = Child::spawn(helper, request, deadline);
  if (!started) return {.outcome = HelperRun::Outcome::broken};
  std::vector<Child> children;
  children.push_back(std::move(*started));
  Child& child = children.front();
  Child::readUntil(children, deadline);
  const bool hung = !child.ended();
  const int status = child.finish();
  HelperRun run{
      .outcome = HelperRun::Outcome::broken,
      .took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
  const std::string& stdoutText = child.output(0).text;
  const std::string& stderrText = child.output(1).text;
  if (out) *out = stdoutText;
  // A helper that did not take the whole request ran on something else.
  const bool exited = child.inputWritten() && WIFEXITED(status);
  if (hung)
    run.outcome = HelperRun::Outcome::hung;
  else if (exited && WEXITSTATUS(status) == 1 && stdoutText.empty() && stderrText == kErrorLine)
    run.outcome = HelperRun::Outcome::errorLine;
  else if (exited && WEXITSTATUS(status) == 0 && stderrText.empty())
    run.outcome = HelperRun::Outcome::answered;
  return run;
}

}  // namespace ostrel::check
