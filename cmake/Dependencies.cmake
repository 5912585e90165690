# The packages each part of the build needs, looked for once before any part is
# added: one that is missing stops the configure with the Debian package to
# install, rather than a part silently left out or a compile that fails later.

# Finds a package the build cannot do without, or stops the configure.
macro(nkm_require_package name debian_package needed_by)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR
      "${name} not found (needed by ${needed_by}): install the Debian package "
      "${debian_package} (scripts/deps installs everything the project builds with).")
  endif()
endmacro()

find_package(Threads REQUIRED)
nkm_require_package(nlohmann_json nlohmann-json3-dev "the crate server")
nkm_require_package(CLI11 libcli11-dev "the crate server")
nkm_require_package(ZLIB zlib1g-dev "the sr capture files of nkm")
# Through pkg-config: Debian's HDF5 lives under hdf5/serial, which its
# pkg-config file names.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(NKM_HDF5 QUIET IMPORTED_TARGET hdf5)
  pkg_check_modules(NKM_LZF QUIET IMPORTED_TARGET liblzf)
endif()
if(NOT NKM_HDF5_FOUND)
  message(FATAL_ERROR "HDF5 not found (needed by the h5 capture files of nkm): install the "
                      "Debian package libhdf5-dev.")
endif()
if(NOT NKM_LZF_FOUND)
  message(FATAL_ERROR "liblzf not found (needed by the h5 capture files of nkm): install the "
                      "Debian package liblzf-dev.")
endif()
find_path(NKM_ASIO_INCLUDE_DIR asio.hpp)
if(NOT NKM_ASIO_INCLUDE_DIR)
  message(FATAL_ERROR "Standalone Asio (asio.hpp) not found (needed by the crate server): "
                      "install the Debian package libasio-dev.")
endif()

if(NKM_BUILD_APP)
  nkm_require_package(Qt6 qt6-base-dev "the program (NKM_BUILD_APP)" COMPONENTS Widgets)
endif()

if(BUILD_TESTING)
  nkm_require_package(GTest "libgtest-dev" "the tests (BUILD_TESTING)")
  # Through pkg-config: Debian's CMake file for libzip asks for its command-line
  # tools, which libzip-dev does not bring.
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(NKM_LIBZIP QUIET IMPORTED_TARGET libzip)
  endif()
  if(NOT NKM_LIBZIP_FOUND)
    message(FATAL_ERROR "libzip not found (needed by the tests that read the sr capture files "
                        "of nkm): install the Debian package libzip-dev.")
  endif()
  if(NKM_BUILD_APP)
    nkm_require_package(Qt6 qt6-base-dev "the program's tests" COMPONENTS Widgets Test)
  endif()
endif()

if(NKM_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NKM_BUILD_FUZZ needs clang's libFuzzer: configure with "
                        "CC=clang CXX=clang++, or use the fuzz preset.")
  endif()
  if(NOT BUILD_TESTING)
    message(FATAL_ERROR "NKM_BUILD_FUZZ needs BUILD_TESTING: the fuzz targets replay "
                        "their corpora as tests.")
  endif()
endif()

# The benchmarks measure the program and the module library: built when asked
# for, and by default whenever Google Benchmark is there to build them with.
string(TOUPPER "${NKM_BUILD_BENCH}" nkm_bench_choice)
if(nkm_bench_choice STREQUAL "AUTO")
  set(NKM_BENCHMARKS OFF)
  if(NKM_BUILD_APP)
    find_package(benchmark QUIET)
    set(NKM_BENCHMARKS ${benchmark_FOUND})
  endif()
  if(NKM_BENCHMARKS)
    message(STATUS "Benchmarks: built (Google Benchmark found; NKM_BUILD_BENCH=OFF leaves them out)")
  elseif(NKM_BUILD_APP)
    message(STATUS "Benchmarks: not built (Google Benchmark not found: libbenchmark-dev)")
  else()
    message(STATUS "Benchmarks: not built (they measure the program, which is left out)")
  endif()
elseif(NKM_BUILD_BENCH)
  if(NOT NKM_BUILD_APP)
    message(FATAL_ERROR "NKM_BUILD_BENCH=ON needs NKM_BUILD_APP=ON: the benchmarks measure "
                        "the program.")
  endif()
  nkm_require_package(benchmark libbenchmark-dev "the benchmarks (NKM_BUILD_BENCH)")
  set(NKM_BENCHMARKS ON)
else()
  set(NKM_BENCHMARKS OFF)
endif()
