# Cross build for AArch64 on a Debian x86-64 machine: Debian's cross compiler and the
# arm64 libraries installed beside the native ones (multiarch), as
# `scripts/bootstrap --cross-arm64` sets them up. The test binaries run under qemu's
# user-mode emulator, for gtest's discovery and for ctest alike.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Reads the arm64 .pc files only (pkgconf's cross personality).
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
# Oniguruma's -dev package cannot be installed for a second architecture; the bootstrap
# unpacks the arm64 one here, beside its runtime installed normally.
set(ENV{PKG_CONFIG_PATH}
    "${CMAKE_CURRENT_LIST_DIR}/../.deps/libonig-dev-arm64/usr/lib/aarch64-linux-gnu/pkgconfig")

# qemu's user mode hands the guest the host's /proc/cpuinfo, in x86 form, and ONNX
# Runtime's CPU detection crashes on it while the library loads. qemu opens a path under
# its -L prefix first when one is there: the prefix holds an arm64-form cpuinfo (a
# Neoverse N1) for each of the host's processors, and everything else, the arm64 loader
# and the multiarch libraries among it, is found in / as usual.
set(TAVREN_QEMU_PREFIX "${CMAKE_BINARY_DIR}/qemu-aarch64-prefix")
get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile)
  file(STRINGS /sys/devices/system/cpu/present present LIMIT_COUNT 1)
  string(REPLACE "," ";" present "${present}")
  set(cpuinfo "")
  foreach(range IN LISTS present)
    if(range MATCHES "^([0-9]+)-([0-9]+)$")
      set(first ${CMAKE_MATCH_1})
      set(last ${CMAKE_MATCH_2})
    else()
      set(first ${range})
      set(last ${range})
    endif()
    foreach(cpu RANGE ${first} ${last})
      string(APPEND cpuinfo "processor\t: ${cpu}\n"
             "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp "
             "cpuid asimdrdm lrcpc dcpop asimddp\n"
             "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x3\n"
             "CPU part\t: 0xd0c\nCPU revision\t: 1\n\n")
    endforeach()
  endforeach()
  file(WRITE "${TAVREN_QEMU_PREFIX}/proc/cpuinfo" "${cpuinfo}")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L "${TAVREN_QEMU_PREFIX}")
