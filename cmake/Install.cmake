# Install rules: what `cmake --install` puts where, split into the components
# the Debian packages are made of (cmake/Packaging.cmake).
include(GNUInstallDirs)

set(NKM_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(NKM_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Where the server's systemd unit goes, relative to the prefix")

# Package names double as component names and as the folders under share/doc.
set(NKM_PROGRAM_PACKAGE nkm7-pro-test)
set(NKM_CRATE_LIBRARY_PACKAGE libnkmapi1)
set(NKM_MODULE_LIBRARY_PACKAGE libnkm7api1)
set(NKM_CAPTURE_LIBRARY_PACKAGE libnkmcapture1)
set(NKM_DEV_PACKAGE libnkm-dev)
set(NKM_SERVER_PACKAGE nkm-crate-server)
set(NKM_TOOLS_PACKAGE nkm-tools)
set(NKM_PYTHON_PACKAGE python3-nkm)
# The program's software-centre entry, named for its AppStream id.
set(NKM_METAINFO org.example.nkm7_pro_test.metainfo.xml)

# Installed under a system library folder the loader finds the two device
# libraries by itself, and a RUNPATH there would override local policy; anywhere
# else (/opt, a home folder) the program looks next to itself.
file(RELATIVE_PATH nkm_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(NKM_PROGRAM_INSTALL_RPATH "")
else()
  set(NKM_PROGRAM_INSTALL_RPATH "$ORIGIN/${nkm_bin_to_lib}")
endif()

# Installs a file made from a template at install time, so the paths in it
# follow the prefix the install is made with (`cmake --install --prefix`, or
# cpack's), not the one the tree was configured with.
function(nkm_install_configured template destination component)
  get_filename_component(name ${template} NAME_WLE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/configured/${component}/${name})
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(CMAKE_INSTALL_FULL_BINDIR \"\${prefix}/${CMAKE_INSTALL_BINDIR}\")
    set(NKM_PC_LIBDIR \"\\\${prefix}/${CMAKE_INSTALL_LIBDIR}\")
    set(NKM_PC_INCLUDEDIR \"\\\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\")
    set(NKM_LIBRARY_VERSION ${NKM_LIBRARY_VERSION})
    set(NKM_CAPTURE_VERSION ${NKM_CAPTURE_VERSION})
    configure_file(\"${template}\" \"${output}\" @ONLY)
    file(INSTALL DESTINATION \"\${prefix}/${destination}\" TYPE FILE FILES \"${output}\")
  " COMPONENT ${component})
endfunction()

# Each package carries the licence and a Debian changelog in its doc folder.
set(NKM_PACKAGE_VERSION "${PROJECT_VERSION}-1")
set(NKM_PACKAGE_MAINTAINER "NKM7_PRO_TEST developers <nkm7-pro-test@example.org>"
    CACHE STRING "Maintainer of the Debian packages")
find_program(NKM_GZIP gzip)
function(nkm_install_package_docs package)
  set(NKM_PACKAGE_NAME ${package})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/package-docs/${package})
  configure_file(${NKM_PACKAGING_DIR}/changelog.in ${dir}/changelog.Debian @ONLY)
  execute_process(COMMAND ${NKM_GZIP} -9nf ${dir}/changelog.Debian)
  install(FILES ${NKM_PACKAGING_DIR}/copyright ${dir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package})
endfunction()

# Man pages come from the programs' own --help at build time (help2man), so
# they never drift from it.
find_program(NKM_HELP2MAN help2man)
set(NKM_MAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/man)
function(nkm_man_page_from_help target component description include_file)
  set(page ${NKM_MAN_DIR}/${target}.1.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> "-DNAME=${description}"
            -DVERSION=${PROJECT_VERSION} -DINCLUDE=${include_file} ${ARGN} -DOUTPUT=${page}
            -P ${NKM_PACKAGING_DIR}/man/make_man_page.cmake
    DEPENDS ${target} ${include_file} ${NKM_PACKAGING_DIR}/man/make_man_page.cmake
    COMMENT "Man page of ${target} from its --help"
    VERBATIM)
  add_custom_target(${target}-man-page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# ---- The program -------------------------------------------------------------
if(NKM_BUILD_APP)
  set_target_properties(NKM7_PRO_TEST PROPERTIES INSTALL_RPATH "${NKM_PROGRAM_INSTALL_RPATH}")
  install(TARGETS NKM7_PRO_TEST RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT ${NKM_PROGRAM_PACKAGE})
  install(FILES ${NKM_PACKAGING_DIR}/nkm7-pro-test.desktop
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT ${NKM_PROGRAM_PACKAGE})
  install(FILES ${NKM_PACKAGING_DIR}/${NKM_METAINFO}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo COMPONENT ${NKM_PROGRAM_PACKAGE})
  install(FILES ${NKM_PACKAGING_DIR}/nkm7-pro-test.svg
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps
          COMPONENT ${NKM_PROGRAM_PACKAGE})

  # Menus that take no SVG want bitmaps; they are drawn from the SVG.
  find_program(NKM_RSVG_CONVERT rsvg-convert)
  if(NKM_RSVG_CONVERT)
    set(icons)
    foreach(size 48 128)
      set(icon ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}/nkm7-pro-test.png)
      add_custom_command(
        OUTPUT ${icon}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}
        COMMAND ${NKM_RSVG_CONVERT} -w ${size} -h ${size} -o ${icon}
                ${NKM_PACKAGING_DIR}/nkm7-pro-test.svg
        DEPENDS ${NKM_PACKAGING_DIR}/nkm7-pro-test.svg
        VERBATIM)
      list(APPEND icons ${icon})
      install(FILES ${icon}
              DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/${size}x${size}/apps
              COMPONENT ${NKM_PROGRAM_PACKAGE})
    endforeach()
    add_custom_target(nkm7-pro-test-icons ALL DEPENDS ${icons})
  else()
    message(STATUS "rsvg-convert not found: the program's icon is installed as SVG only")
  endif()

  set(page ${NKM_MAN_DIR}/NKM7_PRO_TEST.1.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${NKM_MAN_DIR}
    COMMAND ${NKM_GZIP} -9nc ${NKM_PACKAGING_DIR}/man/NKM7_PRO_TEST.1 > ${page}
    DEPENDS ${NKM_PACKAGING_DIR}/man/NKM7_PRO_TEST.1)
  add_custom_target(NKM7_PRO_TEST-man-page ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${NKM_PROGRAM_PACKAGE})

  install(FILES ${PROJECT_SOURCE_DIR}/docs/operator-guide.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NKM_PROGRAM_PACKAGE}
          COMPONENT ${NKM_PROGRAM_PACKAGE})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/screenshots
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NKM_PROGRAM_PACKAGE}
          COMPONENT ${NKM_PROGRAM_PACKAGE} FILES_MATCHING PATTERN "*.png")
  nkm_install_package_docs(${NKM_PROGRAM_PACKAGE})
endif()

# ---- The device libraries ----------------------------------------------------
# The versioned files in the runtime packages, the unversioned link a linker
# looks for in the -dev package.
foreach(library nkmapi nkm7api)
  if(library STREQUAL nkmapi)
    set(package ${NKM_CRATE_LIBRARY_PACKAGE})
  else()
    set(package ${NKM_MODULE_LIBRARY_PACKAGE})
  endif()
  install(TARGETS ${library}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${package}
                  NAMELINK_COMPONENT ${NKM_DEV_PACKAGE})
  install(FILES ${PROJECT_SOURCE_DIR}/src/devlib/${library}.h
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${NKM_DEV_PACKAGE})
  nkm_install_configured(${NKM_PACKAGING_DIR}/${library}.pc.in
                         ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${NKM_DEV_PACKAGE})
  nkm_install_package_docs(${package})
endforeach()

# ---- The capture library and the -dev package's examples -----------------------
# The capture library has a runtime package of its own, as each device library
# has, since it keeps a version and SONAME of its own; its header and
# pkg-config file join theirs in the one -dev package, as nkmcapture.h builds
# on nkm7api.h. Away from the system's library folders it finds the module
# library beside itself, as the programs find both.
if(NKM_PROGRAM_INSTALL_RPATH)
  set_target_properties(nkmcapture PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()
install(TARGETS nkmcapture
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${NKM_CAPTURE_LIBRARY_PACKAGE}
                NAMELINK_COMPONENT ${NKM_DEV_PACKAGE})
install(FILES ${PROJECT_SOURCE_DIR}/capture/include/nkmcapture.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${NKM_DEV_PACKAGE})
nkm_install_configured(${NKM_PACKAGING_DIR}/nkmcapture.pc.in
                       ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${NKM_DEV_PACKAGE})
nkm_install_package_docs(${NKM_CAPTURE_LIBRARY_PACKAGE})

install(FILES ${PROJECT_SOURCE_DIR}/examples/crate_tour.c ${PROJECT_SOURCE_DIR}/examples/record.c
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NKM_DEV_PACKAGE}/examples
        COMPONENT ${NKM_DEV_PACKAGE})
nkm_install_package_docs(${NKM_DEV_PACKAGE})

# ---- The crate server --------------------------------------------------------
install(TARGETS nkm-crate-server nkm-crate-ctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT ${NKM_SERVER_PACKAGE})
nkm_install_configured(${NKM_PACKAGING_DIR}/nkm-crate-server.service.in
                       ${NKM_SYSTEMD_UNIT_DIR} ${NKM_SERVER_PACKAGE})
install(FILES ${NKM_PACKAGING_DIR}/layout-example.json
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NKM_SERVER_PACKAGE}/examples
        RENAME layout.json COMPONENT ${NKM_SERVER_PACKAGE})
install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NKM_SERVER_PACKAGE}
        COMPONENT ${NKM_SERVER_PACKAGE})
nkm_install_package_docs(${NKM_SERVER_PACKAGE})
if(NKM_HELP2MAN)
  nkm_man_page_from_help(nkm-crate-server ${NKM_SERVER_PACKAGE}
                         "simulated crate server of the NKM crate system"
                         ${NKM_PACKAGING_DIR}/man/nkm-crate-server.h2m)
  nkm_man_page_from_help(nkm-crate-ctl ${NKM_SERVER_PACKAGE}
                         "fault injection and inspection of a running nkm-crate-server"
                         ${NKM_PACKAGING_DIR}/man/nkm-crate-ctl.h2m -DSUBCOMMANDS=ON)
else()
  message(STATUS "help2man not found: the server's and nkm's man pages are not built")
endif()

# ---- The command-line tool ---------------------------------------------------
set_target_properties(nkm PROPERTIES INSTALL_RPATH "${NKM_PROGRAM_INSTALL_RPATH}")
install(TARGETS nkm RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${NKM_TOOLS_PACKAGE})
# `nkm stream --help` and the man page point to the capture formats' document.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/capture-formats.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NKM_TOOLS_PACKAGE}
        COMPONENT ${NKM_TOOLS_PACKAGE})
nkm_install_package_docs(${NKM_TOOLS_PACKAGE})
if(NKM_HELP2MAN)
  nkm_man_page_from_help(nkm ${NKM_TOOLS_PACKAGE} "the NKM crate system on the command line"
                         ${NKM_PACKAGING_DIR}/man/nkm.h2m -DSUBCOMMANDS=ON)
endif()

# ---- The Python package -------------------------------------------------------
# Plain source files, loaded by every Python 3 of the system: Debian's
# interpreters all look in lib/python3/dist-packages. The dist-info folder lets
# pip and importlib.metadata see the package as installed.
set(NKM_PYTHON_INSTALL_DIR "lib/python3/dist-packages"
    CACHE STRING "Where the Python package nkm goes, relative to the prefix")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/nkm DESTINATION ${NKM_PYTHON_INSTALL_DIR}
        COMPONENT ${NKM_PYTHON_PACKAGE} FILES_MATCHING PATTERN "*.py" PATTERN "py.typed"
        PATTERN "__pycache__" EXCLUDE)
set(NKM_PYTHON_DIST_INFO ${CMAKE_CURRENT_BINARY_DIR}/python/nkm-${PROJECT_VERSION}.dist-info)
configure_file(${NKM_PACKAGING_DIR}/python/METADATA.in ${NKM_PYTHON_DIST_INFO}/METADATA @ONLY)
file(WRITE ${NKM_PYTHON_DIST_INFO}/INSTALLER "dpkg\n")
install(DIRECTORY ${NKM_PYTHON_DIST_INFO} DESTINATION ${NKM_PYTHON_INSTALL_DIR}
        COMPONENT ${NKM_PYTHON_PACKAGE})
install(FILES ${PROJECT_SOURCE_DIR}/python/examples/stream_one_second.py
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NKM_PYTHON_PACKAGE}/examples
        COMPONENT ${NKM_PYTHON_PACKAGE})
install(FILES ${PROJECT_SOURCE_DIR}/python/README.md ${PROJECT_SOURCE_DIR}/docs/capture-formats.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${NKM_PYTHON_PACKAGE}
        COMPONENT ${NKM_PYTHON_PACKAGE})
nkm_install_package_docs(${NKM_PYTHON_PACKAGE})

# ---- Checks of the install rules -------------------------------------------------
if(BUILD_TESTING)
  # The C client links the installed libraries, so it is built under their
  # sanitizers too: an instrumented library wants its runtime loaded first.
  set(NKM_INSTALLED_TREE_CFLAGS "${CMAKE_C_FLAGS}")
  if(NKM_SANITIZERS)
    string(APPEND NKM_INSTALLED_TREE_CFLAGS " -fsanitize=${NKM_SANITIZE}")
  endif()
  add_test(NAME packaging.installed_tree
           COMMAND ${NKM_PACKAGING_DIR}/tests/installed_tree_test.sh ${PROJECT_BINARY_DIR}
                   ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_LIBDIR} "${NKM_PROGRAM_INSTALL_RPATH}"
                   ${CMAKE_C_COMPILER} "${NKM_INSTALLED_TREE_CFLAGS}")
  set_tests_properties(packaging.installed_tree PROPERTIES ENVIRONMENT CMAKE=${CMAKE_COMMAND})
  find_program(NKM_DESKTOP_FILE_VALIDATE desktop-file-validate)
  if(NKM_DESKTOP_FILE_VALIDATE)
    add_test(NAME packaging.desktop_entry
             COMMAND ${NKM_DESKTOP_FILE_VALIDATE} ${NKM_PACKAGING_DIR}/nkm7-pro-test.desktop)
    # It ends well after warnings and hints: any line it prints is a finding.
    set_tests_properties(packaging.desktop_entry PROPERTIES FAIL_REGULAR_EXPRESSION ".")
  endif()
  # Any finding fails, pedantic hints included; --no-net keeps the screenshot's
  # address unfetched.
  find_program(NKM_APPSTREAMCLI appstreamcli)
  if(NKM_APPSTREAMCLI)
    add_test(NAME packaging.metainfo
             COMMAND ${NKM_APPSTREAMCLI} validate --no-net --pedantic --strict
                     ${NKM_PACKAGING_DIR}/${NKM_METAINFO})
    set_tests_properties(packaging.metainfo PROPERTIES FAIL_REGULAR_EXPRESSION "(^|\n) *[EWIP]: ")
  endif()
endif()
