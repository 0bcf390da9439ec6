# Cross-building for 64-bit ARM (Debian arm64) on a Debian amd64 machine: Debian's cross compiler
# and the arm64 -dev packages installed beside the amd64 ones through multiarch
# (scripts/install-deps --arm64). Used by `make package ARCH=arm64`:
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch keeps the arm64 libraries and their CMake files under /usr/lib/aarch64-linux-gnu of this
# very system, which CMAKE_LIBRARY_ARCHITECTURE selects. pkg-config (behind FindCURL and
# FindOpenSSL) must read the arm64 .pc files too, or it hints at the amd64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Test programs (and GoogleTest's discovery) run under qemu's user-mode emulation; the arm64
# loader and libraries come from multiarch. Children they start need binfmt (tests/arm64).
find_program(TARVIX_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(TARVIX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVIX_QEMU_AARCH64})
endif()

# A machine without the cross compiler or the arm64 libraries is told what to install, once (not
# again in CMake's own test projects).
get_property(tarvix_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT tarvix_in_try_compile)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/install-deps --arm64 --check
                  OUTPUT_VARIABLE tarvix_missing ERROR_VARIABLE tarvix_missing RESULT_VARIABLE tarvix_rc)
  if(NOT tarvix_rc EQUAL 0)
    message(FATAL_ERROR "Cannot cross-build for arm64 here: ${tarvix_missing}")
  endif()
endif()
