// How the tests start a program of this build. On the machine it was built
// for, a program is started as it is. A cross build's tests run under an
// emulator (CMAKE_CROSSCOMPILING_EMULATOR: qemu-user), and an emulated
// process cannot start another program of the build, since the kernel does
// not know that machine: such a program is started through the same
// emulator, named at configure time as OSTREL_TARGET_EMULATOR. The other
// programs (swtpm, the X servers, the compositors) run as they are.
#pragma once

#include <string>
#include <vector>

namespace ostrel::harness {

// The argument vector that runs `path` with `args` here: the emulator first
// when `path` is an ELF file for this build's machine and the build has an
// emulator, `path` itself first otherwise.
std::vector<std::string> targetCommand(const std::string& path,
                                       const std::vector<std::string>& args = {});

}  // namespace ostrel::harness
