# Fails unless the shared library exports exactly the functions of its header:
# every name in EXPECTED, and nothing that lacks the library's PREFIX.
# cmake -DNM=... -DLIBRARY=... -DPREFIX=NKM7_ -DEXPECTED="NKM7_Init;..." -P exported_symbols.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(exported)
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  if(NOT name MATCHES "^${PREFIX}")
    message(SEND_ERROR "${LIBRARY} exports ${name}")
  endif()
  list(APPEND exported ${name})
endforeach()
foreach(name ${EXPECTED})
  if(NOT name IN_LIST exported)
    message(SEND_ERROR "${LIBRARY} does not export ${name}")
  endif()
endforeach()
