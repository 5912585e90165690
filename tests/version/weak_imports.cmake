# Fails unless PROGRAM imports NKM_Version and NKM7_Version as weak symbols.
# cmake -DNM=... -DPROGRAM=... -P weak_imports.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} -D --undefined-only ${PROGRAM} OUTPUT_VARIABLE listing
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${PROGRAM}")
endif()
foreach(function NKM_Version NKM7_Version)
  if(NOT listing MATCHES "(^|\n) *w ${function}(@|\n)")
    message(SEND_ERROR "${PROGRAM} does not import ${function} weakly:\n${listing}")
  endif()
endforeach()
