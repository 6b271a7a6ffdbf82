// ostrel-device-key-check: whether this machine gives this user hardware
// keys through the installed helper, and if not, why and what to do.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check/facts.h"
#include "check/report.h"
#include "check/verdict.h"
#include "common/process_start.h"

int main(int argc, char* argv[]) {
  if (!ostrel::startProcess()) return 1;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else {
      std::fprintf(stderr, "usage: %s [--json]\n", argv[0]);
      return 2;
    }
  }
  const ostrel::check::Config config{
      .helper = OSTREL_CHECK_HELPER, .tcti = OSTREL_TPM_TCTI, .makers = OSTREL_TPM_MAKERS};
  const ostrel::check::Facts facts = ostrel::check::gather(config);
  const ostrel::check::Verdict verdict = ostrel::check::decide(facts);
  const char* term = std::getenv("TERM");
  const bool colour =
      ::isatty(STDOUT_FILENO) && term && std::strcmp(term, "dumb") != 0 && !std::getenv("NO_COLOR");
  const std::string text = json ? ostrel::check::jsonReport(facts, verdict)
                                : ostrel::check::textReport(facts, verdict, colour);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return verdict.available ? 0 : 1;
}
