# Cross build for the device: MIPS32 little-endian Linux, with Debian's
# mipsel-linux-gnu toolchain. The C library, libgcc and libstdc++ come from
# the toolchain (/usr/mipsel-linux-gnu); every other library from the sysroot
# that scripts/mipsel-sysroot.sh unpacks (by default build-mipsel/sysroot).
# Tests run under qemu-mipsel through CMAKE_CROSSCOMPILING_EMULATOR.
#
#   cmake -S . -B build-mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-linux-gnu.cmake \
#         [-DWEBCFG_MIPSEL_SYSROOT=/path/to/sysroot]
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

# The toolchain file is read again for every try_compile, in a scratch
# project; the sysroot path travels there as a platform variable.
if(NOT WEBCFG_MIPSEL_SYSROOT)
  get_filename_component(WEBCFG_MIPSEL_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-mipsel/sysroot" ABSOLUTE)
endif()
set(WEBCFG_MIPSEL_SYSROOT "${WEBCFG_MIPSEL_SYSROOT}" CACHE PATH "Unpacked mipsel packages")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WEBCFG_MIPSEL_SYSROOT)
if(NOT EXISTS "${WEBCFG_MIPSEL_SYSROOT}/usr/include/cjson/cJSON.h")
  message(FATAL_ERROR "no mipsel sysroot at ${WEBCFG_MIPSEL_SYSROOT}: run scripts/mipsel-sysroot.sh")
endif()
set(_libdirs "${WEBCFG_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu" "${WEBCFG_MIPSEL_SYSROOT}/lib/mipsel-linux-gnu")

# find_path, find_library and find_package look in the sysroot and the
# toolchain only; programs (strip, nm, qemu, python) come from the host.
set(CMAKE_FIND_ROOT_PATH "${WEBCFG_MIPSEL_SYSROOT}" /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The sysroot's GoogleTest config files locate themselves relative to their
# own folder, so pointing at that folder is enough.
set(GTest_DIR "${WEBCFG_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu/cmake/GTest" CACHE PATH "")

# pkg-config reads the sysroot's .pc files and prefixes their paths.
set(ENV{PKG_CONFIG_LIBDIR} "${WEBCFG_MIPSEL_SYSROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${WEBCFG_MIPSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${WEBCFG_MIPSEL_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")

# Headers and libraries a target names without finding them still resolve;
# -rpath-link lets the linker follow the libraries' own dependencies (cJSON,
# SQLite, libmicrohttpd's GnuTLS) without baking sysroot paths into binaries.
set(_link "")
foreach(dir ${_libdirs})
  string(APPEND _link " -L${dir} -Wl,-rpath-link,${dir}")
endforeach()
set(_include "-isystem ${WEBCFG_MIPSEL_SYSROOT}/usr/include/mipsel-linux-gnu -isystem ${WEBCFG_MIPSEL_SYSROOT}/usr/include")
# Built for the device's flash: optimised for size, each function and datum
# in a section of its own so the linker drops what nothing uses.
set(_size "-ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${_include} ${_size}")
set(CMAKE_CXX_FLAGS_INIT "${_include} ${_size}")
# (Cache entries, not _INIT values: CMake would append its own -O2 to those.)
foreach(lang C CXX)
  set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-Os -g -DNDEBUG" CACHE STRING "Flags of the device build")
  set(CMAKE_${lang}_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "Flags of the device build")
endforeach()
string(APPEND _link " -Wl,--gc-sections")
# Link-time optimisation across each program's units and static libraries:
# about a quarter off the daemon and sysconf.
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_link}")

# ctest runs target programs (and gtest_discover_tests lists their cases)
# under user-mode emulation: the toolchain's C library as the root of target
# paths, the sysroot's libraries on the loader's path.
find_program(WEBCFG_QEMU_MIPSEL qemu-mipsel REQUIRED)
string(REPLACE ";" ":" _ld_path "${_libdirs}")
set(CMAKE_CROSSCOMPILING_EMULATOR "${WEBCFG_QEMU_MIPSEL};-L;/usr/mipsel-linux-gnu;-E;LD_LIBRARY_PATH=${_ld_path}")

# The kernel here runs no mipsel executable by itself, so a program that
# starts another of this build (a test running sysconf, the daemon's tests
# starting webcfgd) is given a launcher script instead: it runs the target
# program under the emulator, keeping its arguments and its process ID.
#   webcfg_emulated_program(<variable> <target>)
function(webcfg_emulated_program variable target)
  set(command "")
  foreach(word ${CMAKE_CROSSCOMPILING_EMULATOR})
    string(APPEND command "'${word}' ")
  endforeach()
  set(launcher "${CMAKE_CURRENT_BINARY_DIR}/${target}-emulated")
  file(GENERATE OUTPUT "${launcher}"
    CONTENT "#!/bin/sh\nexec ${command}'$<TARGET_FILE:${target}>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(${variable} "${launcher}" PARENT_SCOPE)
endfunction()
unset(_libdirs)
unset(_link)
unset(_include)
unset(_size)
unset(_ld_path)
