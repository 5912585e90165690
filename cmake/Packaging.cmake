# Debian packages made by cpack from the install components of
# cmake/Install.cmake: the program, one runtime package per library (the two
# device libraries and the capture library), the -dev package, the crate
# server, the command-line tool and the Python package.
# scripts/package builds them all.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nkm7-pro-test)
set(CPACK_PACKAGE_VENDOR "NKM7_PRO_TEST developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${NKM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NKM_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The program's own libraries are found in the staging tree, not on the system.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)

set(nkm_exact_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

# One package per component of ours that has something in it; install rules
# of other components (none so far) make no package.
get_cmake_property(nkm_components COMPONENTS)
set(CPACK_COMPONENTS_ALL)
foreach(package ${NKM_PROGRAM_PACKAGE} ${NKM_CRATE_LIBRARY_PACKAGE} ${NKM_MODULE_LIBRARY_PACKAGE}
                ${NKM_CAPTURE_LIBRARY_PACKAGE} ${NKM_DEV_PACKAGE} ${NKM_SERVER_PACKAGE} ${NKM_TOOLS_PACKAGE} ${NKM_PYTHON_PACKAGE})
  if(package IN_LIST nkm_components)
    list(APPEND CPACK_COMPONENTS_ALL ${package})
  endif()
endforeach()

function(nkm_debian_package component section summary)
  string(TOUPPER ${component} key)
  set(CPACK_DEBIAN_${key}_PACKAGE_NAME ${component} PARENT_SCOPE)
  set(CPACK_DEBIAN_${key}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  string(JOIN "" details ${ARGN})
  set(CPACK_COMPONENT_${key}_DESCRIPTION "${summary}\n${details}" PARENT_SCOPE)
endfunction()

nkm_debian_package(${NKM_PROGRAM_PACKAGE} electronics
  "bench test tool for the NKM7 digital-input module"
  "NKM7_PRO_TEST is the bench operator's one-window tool for one NKM7 32-bit\n"
  "digital-input module in a 16-slot crate of the NKM crate system. It finds the\n"
  "crates a crate server knows, opens an NKM7 module, and exercises it: start and\n"
  "second marks with their counters, single and cyclic reads of the input port,\n"
  "and a streamed acquisition whose packets are counted, checked and, on\n"
  "trouble, dumped in hexadecimal. Its window and log are in Russian.")
set(CPACK_DEBIAN_NKM7-PRO-TEST_PACKAGE_DEPENDS
    "${NKM_CRATE_LIBRARY_PACKAGE} (= ${nkm_exact_version}), ${NKM_MODULE_LIBRARY_PACKAGE} (= ${nkm_exact_version})")
set(CPACK_DEBIAN_NKM7-PRO-TEST_PACKAGE_SUGGESTS "${NKM_SERVER_PACKAGE}")

nkm_debian_package(${NKM_CRATE_LIBRARY_PACKAGE} libs
  "crate client library of the NKM crate system"
  "libnkmapi.so.1 reaches a crate server, lists the crates it serves and the\n"
  "module-type codes in the 16 slots of one crate. The server's address and port\n"
  "default to 127.0.0.1:7707, and the environment variables NKM_SERVER_ADDRESS and\n"
  "NKM_SERVER_PORT point it elsewhere.")

nkm_debian_package(${NKM_MODULE_LIBRARY_PACKAGE} libs
  "module library of the NKM crate system for the NKM7 module"
  "libnkm7api.so.1 drives one NKM7 32-bit digital-input module through its own\n"
  "connection to the crate server: mark sources and marks, the input port, and\n"
  "streamed acquisition with its data check.")

nkm_debian_package(${NKM_CAPTURE_LIBRARY_PACKAGE} libs
  "capture library of the NKM crate system for NKM7 streams"
  "libnkmcapture.so.1 records an NKM7 module's stream through the module\n"
  "library, or words a program received itself: each packet checked, scanned\n"
  "for a trigger condition and written to raw, CSV, VCD or sigrok session\n"
  "files, split into numbered files or a file an event, with a summary of what\n"
  "came. nkm, the Python package and C programs record through it.")
set(CPACK_DEBIAN_LIBNKMCAPTURE1_PACKAGE_DEPENDS
    "${NKM_MODULE_LIBRARY_PACKAGE} (= ${nkm_exact_version})")

nkm_debian_package(${NKM_DEV_PACKAGE} libdevel
  "development files of the NKM crate system's client libraries"
  "The C headers nkmapi.h, nkm7api.h and nkmcapture.h, the pkg-config files\n"
  "nkmapi.pc, nkm7api.pc and nkmcapture.pc, and the unversioned links to\n"
  "libnkmapi.so.1, libnkm7api.so.1 and libnkmcapture.so.1, for building\n"
  "programs against the crate system's two client libraries and its capture\n"
  "library; with two small C programs over them as examples.")
set(CPACK_DEBIAN_LIBNKM-DEV_PACKAGE_DEPENDS
    "${NKM_CRATE_LIBRARY_PACKAGE} (= ${nkm_exact_version}), ${NKM_MODULE_LIBRARY_PACKAGE} (= ${nkm_exact_version}), ${NKM_CAPTURE_LIBRARY_PACKAGE} (= ${nkm_exact_version})")
set(CPACK_DEBIAN_LIBNKM-DEV_PACKAGE_SHLIBDEPS OFF)

nkm_debian_package(${NKM_SERVER_PACKAGE} electronics
  "simulated crate server of the NKM crate system"
  "nkm-crate-server simulates crates of the NKM crate system with NKM7 modules\n"
  "(input port patterns, start and second marks, paced streams) and injects\n"
  "faults, for the crate system's client libraries. nkm-crate-ctl injects\n"
  "faults into a running server and shows its state. A systemd unit runs the\n"
  "server on 127.0.0.1:7707; it is not enabled on installation.")

nkm_debian_package(${NKM_TOOLS_PACKAGE} electronics
  "command-line tool of the NKM crate system"
  "nkm lists the crates a crate server knows with their slots and module codes,\n"
  "reads an NKM7 module's input port, makes and watches its start and second\n"
  "marks, and streams its words, each packet checked by the module library's\n"
  "data check, to raw, CSV, VCD or sigrok session files that numpy, waveform\n"
  "viewers and sigrok-cli open. Exit codes tell a script a data fault, a usage\n"
  "error and a library error apart.")
set(CPACK_DEBIAN_NKM-TOOLS_PACKAGE_DEPENDS
    "${NKM_CRATE_LIBRARY_PACKAGE} (= ${nkm_exact_version}), ${NKM_MODULE_LIBRARY_PACKAGE} (= ${nkm_exact_version}), ${NKM_CAPTURE_LIBRARY_PACKAGE} (= ${nkm_exact_version})")
set(CPACK_DEBIAN_NKM-TOOLS_PACKAGE_SUGGESTS "${NKM_SERVER_PACKAGE}, sigrok-cli, gtkwave")

nkm_debian_package(${NKM_PYTHON_PACKAGE} python
  "Python 3 package of the NKM crate system, with NumPy streams"
  "The Python package nkm drives the crate system's two client libraries and its\n"
  "capture library through ctypes: the crates a crate server knows with the\n"
  "modules in their slots, an NKM7 module's input port, start and second marks\n"
  "and streamed acquisition, read straight into NumPy arrays and passed through\n"
  "the library's data check, and recordings to capture files with triggers.\n"
  "python3 -m nkm lists the crates.")
# Pure Python over the C ABI: one package for every architecture, bound to the
# libraries of the same release, which it loads by their file names.
set(CPACK_DEBIAN_PYTHON3-NKM_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON3-NKM_PACKAGE_DEPENDS
    "${NKM_CRATE_LIBRARY_PACKAGE} (= ${nkm_exact_version}), ${NKM_MODULE_LIBRARY_PACKAGE} (= ${nkm_exact_version}), ${NKM_CAPTURE_LIBRARY_PACKAGE} (= ${nkm_exact_version}), python3:any, python3-numpy")
set(CPACK_DEBIAN_PYTHON3-NKM_PACKAGE_SHLIBDEPS OFF)

# The runtime libraries tell dpkg-shlibdeps of programs built against them
# which package they come from (packages without a library get no shlibs file).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is refreshed by dpkg's trigger; cpack adds its own
# ldconfig calls in postinst and postrm as well, which do no harm.
foreach(package ${NKM_CRATE_LIBRARY_PACKAGE} ${NKM_MODULE_LIBRARY_PACKAGE}
                ${NKM_CAPTURE_LIBRARY_PACKAGE})
  string(TOUPPER ${package} key)
  set(CPACK_DEBIAN_${key}_PACKAGE_CONTROL_EXTRA ${NKM_PACKAGING_DIR}/debian/triggers)
endforeach()

include(CPack)
