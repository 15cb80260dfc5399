# Linux aarch64 with Debian's cross compiler, against an arm64 CPython and NumPy unpacked into a
# sysroot by tools/ports/sysroot.sh. FindPython runs the sysroot's interpreter under qemu-aarch64
# (the emulator below; CMake 4.1's policy CMP0190, which the command line sets NEW:
# -DCMAKE_POLICY_DEFAULT_CMP0190=NEW), so it reads the version and the extension
# suffix from the target interpreter itself; the headers are taken from the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(TESK_SYSROOT "" CACHE PATH "The arm64 sysroot of CPython and NumPy")
# The compiler checks' own projects read this file again: they get the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESK_SYSROOT)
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
