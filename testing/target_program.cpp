#include "testing/target_program.h"

#include <elf.h>

#include <cstring>
#include <fstream>

namespace ostrel::harness {
namespace {

#ifndef OSTREL_TARGET_EMULATOR
#define OSTREL_TARGET_EMULATOR ""
#endif

#if defined(__aarch64__)
constexpr Elf64_Half kThisMachine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr Elf64_Half kThisMachine = EM_X86_64;
#else
// Another machine: no file is taken for this build's, so nothing is
// started through an emulator.
constexpr Elf64_Half kThisMachine = EM_NONE;
#endif

// Whether `path` is a 64-bit little-endian ELF file for this build's machine.
bool builtForThisMachine(const std::string& path) {
  Elf64_Ehdr header{};
  std::ifstream file(path, std::ios::binary);
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
         header.e_machine == kThisMachine;
}

}  // namespace

std::vector<std::string> targetCommand(const std::string& path,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  const std::string emulator = OSTREL_TARGET_EMULATOR;
  if (!emulator.empty() && builtForThisMachine(path)) argv.push_back(emulator);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace ostrel::harness
