// The TPM proxy as a program, for benchmarks and the permission test:
// forwards to a software TPM's socket, with the discrete-TPM latency of each
// command when asked, until SIGINT or SIGTERM. With --device it is reached
// as a character device, as the kernel's TPM is (a pseudo-terminal, to
// which LISTEN_PATH links), rather than at a socket.
//   tpm_latency_proxy [--device] TPM_SOCKET LISTEN_PATH [discrete]
//   tpm_latency_proxy --sum CODE...   prints the modelled milliseconds of
//                                     these commands (hex codes), together
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/tpm_latency_model.h"
#include "testing/tpm_proxy.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--sum") == 0) {
    std::chrono::microseconds sum{0};
    for (int i = 2; i < argc; ++i)
      sum += ostrel::harness::discreteTpmLatency(
          static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 16)));
    std::printf("%.3f\n", static_cast<double>(sum.count()) / 1000);
    return 0;
  }
  const char* program = argv[0];
  auto front = ostrel::harness::TpmProxy::Front::socket;
  if (argc >= 2 && std::strcmp(argv[1], "--device") == 0) {
    front = ostrel::harness::TpmProxy::Front::device;
    --argc;
    ++argv;
  }
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "discrete") == 0)) {
    std::fprintf(stderr, "usage: %s [--device] TPM_SOCKET LISTEN_PATH [discrete] | --sum CODE...\n",
                 program);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the proxy's thread starts
  ostrel::harness::TpmProxy proxy(argv[1], argv[2], front);
  if (argc == 4) proxy.setLatency(ostrel::harness::discreteTpmLatency);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
