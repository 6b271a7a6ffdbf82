# Cross-building for 64-bit Arm Linux with Debian's multiarch: the compilers
# of crossbuild-essential-arm64, the :arm64 development packages in
# /usr/lib/aarch64-linux-gnu, and pkg-config reading only theirs.
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The tests run here under qemu-user: ctest and GoogleTest's discovery start
# each arm64 program through CMAKE_CROSSCOMPILING_EMULATOR, the test scripts
# through OSTREL_TARGET_EMULATOR, which the build passes them. qemu-user finds
# the arm64 dynamic loader and libraries where multiarch puts them, so no
# binfmt registration and no -L root are needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triplet aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})

# Libraries and headers from the target's folders only; programs (the
# Wayland scanner) from the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH / /usr)

# pkg-config for the target: Debian's ${triplet}-pkg-config reads the
# target's .pc files and the architecture-independent ones.
find_program(PKG_CONFIG_EXECUTABLE NAMES ${triplet}-pkg-config)
if(NOT PKG_CONFIG_EXECUTABLE)
  message(FATAL_ERROR "${triplet}-pkg-config not found: install the package pkgconf")
endif()

find_program(OSTREL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(OSTREL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSTREL_QEMU_AARCH64})
endif()
