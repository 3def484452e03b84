# The static flavour (LUMIVANE_STATIC): one self-contained binary for the
# container image and the release tarball. glibc, libstdc++, OpenSSL, nghttp2,
# libyaml and Boost.JSON are linked in from their archives, fmt is compiled in
# from its headers, and the whole program is optimised at link time with
# unused sections dropped. Without a dynamic loader there are no libraries to
# map or resolve at start, which is where most of a short run's time goes.
#
# LUMIVANE_STATIC_PIE chooses static-pie (the image loads at a random address,
# at the price of relocating itself at start) over a fixed-address executable.
# The Debian package never takes this path: it links Debian's shared libraries
# so that their security updates reach it through apt.

# Archives before shared objects for every find_library, pkg-config's
# imported targets included (they look each library up by name).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(Boost_USE_STATIC_LIBS ON)

# fmt ships no archive in Debian; its header-only form under the name the
# modules link.
find_path(LUMIVANE_FMT_INCLUDE_DIR fmt/format.h REQUIRED)
add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${LUMIVANE_FMT_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
set(LUMIVANE_FMT_FOUND ON)

include(CheckIPOSupported)
check_ipo_supported(RESULT lto_ok OUTPUT lto_output LANGUAGES CXX)
if(NOT lto_ok)
  message(FATAL_ERROR "the static flavour needs link-time optimisation: ${lto_output}")
endif()
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)

# Sections per function and the linker's garbage collection come with every
# build outside the sanitizers (top-level CMakeLists.txt).
add_link_options(-Wl,-O1 -Wl,--as-needed)

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
if(LUMIVANE_STATIC_PIE)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  # CMake links position-independent executables with -pie, which after a
  # -static-pie of our own would win and link libc and libstdc++ dynamically;
  # the flag it uses for them is replaced instead.
  set(CMAKE_CXX_LINK_OPTIONS_PIE -static-pie)
  # The ~24,000 relative relocations as a bitmap (a few KiB) instead of a
  # 24-byte entry each: the ~590 KiB table is neither shipped nor read into
  # memory at every start. Debian 12's linker packs them on x86-64 only (it
  # ignores the option for arm64, with a warning).
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    add_link_options(-Wl,-z,pack-relative-relocs)
  endif()
else()
  # -fno-pie and -no-pie come with the property (policy CMP0083).
  set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
  add_link_options(-static)
endif()
