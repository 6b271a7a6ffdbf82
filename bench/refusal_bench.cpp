// Benchmark baseline: a trivial C++ program that reads its standard input to
// the end and writes the helper's error line, the least that any refusal of
// a request can cost.
#include <unistd.h>

#include <string_view>

int main() {
  char buffer[4096];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  constexpr std::string_view line =
      "Nie uda\u0142o si\u0119 u\u017cy\u0107 klucza urz\u0105dzenia.\n";
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return 1;
  return 1;
}
