// Benchmark baseline: a trivial C++ program that reads its standard input to
// the end and writes the helper's error line, the least that any refusal of
// a request can cost.
#include <unistd.h>

#include "device-key/error_line.h"

int main() {
  char buffer[4096];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  if (::write(STDERR_FILENO, ostrel::kErrorLine.data(), ostrel::kErrorLine.size()) < 0) return 1;
  return 1;
}
