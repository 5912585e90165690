# Fails unless the shared library exports exactly the functions its public
# header declares (the lines that start with the header's API macro), so the
# header and the library's version script cannot drift apart.
# With -DVERSION_PREFIX=NAME_ every function also has to carry a symbol
# version of that name (NKMC_Run@@NKMCAPTURE_1.0), and the versions' own
# symbols (NKMCAPTURE_1.0) are no functions.
# cmake -DNM=... -DLIBRARY=... -DHEADER=.../nkm7api.h -DAPI=NKM7_API -P exported_symbols.cmake
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${HEADER} declarations REGEX "^${API} ")
set(declared)
foreach(line ${declarations})
  string(REGEX MATCH "([A-Za-z0-9_]+)\\(" name "${line}")
  list(APPEND declared ${CMAKE_MATCH_1})
endforeach()
if(NOT declared)
  message(FATAL_ERROR "no function declared with ${API} in ${HEADER}")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(exported)
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  if(VERSION_PREFIX)
    # binutils' nm lists a version's own symbol bare, llvm-nm with itself as
    # its version: NKMCAPTURE_1.0@@NKMCAPTURE_1.0.
    if(name MATCHES "^${VERSION_PREFIX}[0-9]+\\.[0-9]+(@@?${VERSION_PREFIX}[0-9]+\\.[0-9]+)?$")
      continue()
    endif()
    if(NOT name MATCHES "@@?${VERSION_PREFIX}[0-9]+\\.[0-9]+$")
      message(SEND_ERROR "${LIBRARY} exports ${name} without a version ${VERSION_PREFIX}N.N")
    endif()
  endif()
  string(REGEX REPLACE "@.*$" "" name "${name}")
  if(NOT name IN_LIST declared)
    message(SEND_ERROR "${LIBRARY} exports ${name}, which ${HEADER} does not declare")
  endif()
  list(APPEND exported ${name})
endforeach()
foreach(name ${declared})
  if(NOT name IN_LIST exported)
    message(SEND_ERROR "${LIBRARY} does not export ${name}")
  endif()
endforeach()
