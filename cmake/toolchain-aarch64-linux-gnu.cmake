# SPDX-License-Identifier: MIT
# Cross-build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu; the tests run under
# qemu-user (qemu-aarch64), which finds the target's loader and libraries through QEMU_LD_PREFIX.
# The preset sets that to /, where Debian's arm64 packages (libssl-dev:arm64, libstdc++6:arm64)
# put them beside the host's: the cross toolchain's own runtime under /usr/aarch64-linux-gnu may
# be of another release, and a loader of one release with a C library of another hangs in fork.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TARGET_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TARGET_TRIPLE}-g++)

# Debian's multiarch layout: the cross toolchain's own root, then the system's, where the target's
# packages (libssl-dev:arm64) keep their libraries in lib/aarch64-linux-gnu beside the host's and
# share the headers; with the library architecture set, only those folders hold libraries found.
set(CMAKE_FIND_ROOT_PATH /usr/${TARGET_TRIPLE} /)
set(CMAKE_LIBRARY_ARCHITECTURE ${TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config, which the find modules consult first, reads the target's .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# ctest, test discovery at build time and the tests' own child processes start every target
# program through the emulator: without binfmt_misc the host kernel cannot run it directly.
find_program(QEMU_AARCH64_PROGRAM qemu-aarch64)
if(QEMU_AARCH64_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64_PROGRAM})
endif()
