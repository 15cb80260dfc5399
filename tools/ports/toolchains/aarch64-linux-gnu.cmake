# Linux aarch64 with Debian's cross compiler, against an arm64 CPython and NumPy unpacked into a
# sysroot by tools/ports/sysroot.sh. The sysroot's interpreter runs under qemu-aarch64 (through
# the wrapper tools/ports/aarch64.sh writes), so FindPython reads its version and extension suffix
# from the target interpreter itself; its headers are taken from the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(TESK_SYSROOT "" CACHE PATH "The arm64 sysroot of CPython and NumPy")
if(NOT TESK_SYSROOT)
  message(FATAL_ERROR "pass -DTESK_SYSROOT=<the arm64 sysroot>")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${TESK_SYSROOT}")
# The compiler's own libraries and headers are the cross toolchain's; only Python's come from the
# sysroot, so the modules need no newer C library than the toolchain's.
set(CMAKE_FIND_ROOT_PATH "${TESK_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
