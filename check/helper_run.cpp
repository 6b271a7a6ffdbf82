#include "check/helper_run.h"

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
  // A helper that closed its streams is waited for up to the limit too: one
  // that lingers (the kernel holding its close of a stalled TPM's device)
  // is hung, not answered.
  const Child::End end = child.finish(deadline);
  HelperRun run{
      .outcome = HelperRun::Outcome::broken,
      .took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
  const std::string& stdoutText = child.output(0).text;
  const std::string& stderrText = child.output(1).text;
  if (out) *out = stdoutText;
  // A helper that did not take the whole request ran on something else; one
  // whose status cannot be read did not say how it ended.
  const bool whole = child.inputWritten();
  if (child.output(0).overflowed || child.output(1).overflowed)
    run.outcome = HelperRun::Outcome::broken;  // it said more than any answer is
  else if (!child.ended() || end.how == Child::End::How::late)
    run.outcome = HelperRun::Outcome::hung;
  else if (whole && end.exitedWith(1) && stdoutText.empty() && stderrText == kErrorLine)
    run.outcome = HelperRun::Outcome::errorLine;
  else if (whole && end.exitedWith(0) && stderrText.empty())
    run.outcome = HelperRun::Outcome::answered;
  return run;
}

}  // namespace ostrel::check
