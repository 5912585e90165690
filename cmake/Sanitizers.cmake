# The sanitizers every target is built under: NKM_SANITIZE names them as
# -fsanitize takes them ("address,undefined" or "thread"), empty for none. The
# asan, tsan and fuzz presets set it; a test or a rule that must know reads
# NKM_SANITIZERS, the list, instead of guessing from the compiler flags.
set(NKM_SANITIZE "" CACHE STRING
    "Sanitizers to build under: address,undefined or thread; empty for none")
set_property(CACHE NKM_SANITIZE PROPERTY STRINGS "" "address,undefined" "thread")

string(REPLACE "," ";" NKM_SANITIZERS "${NKM_SANITIZE}")
foreach(sanitizer ${NKM_SANITIZERS})
  if(NOT sanitizer MATCHES "^(address|undefined|thread)$")
    message(FATAL_ERROR "NKM_SANITIZE: unknown sanitizer '${sanitizer}' "
                        "(address, undefined or thread)")
  endif()
endforeach()
if("thread" IN_LIST NKM_SANITIZERS AND "address" IN_LIST NKM_SANITIZERS)
  message(FATAL_ERROR "NKM_SANITIZE: thread and address cannot run in one build")
endif()

if(NKM_SANITIZERS)
  add_compile_options(-fsanitize=${NKM_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${NKM_SANITIZE})
  # clang links a C program with the C part of UBSan's runtime only; the C
  # clients of the libraries load C++ code that needs its C++ part, and that
  # part needs the C++ library.
  if("undefined" IN_LIST NKM_SANITIZERS)
    add_link_options(
      "$<$<AND:$<LINK_LANGUAGE:C>,$<C_COMPILER_ID:Clang>>:-fsanitize-link-c++-runtime;-lstdc++>")
  endif()
  # A report stops the test that caused it instead of scrolling past.
  if(NOT "thread" IN_LIST NKM_SANITIZERS)
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()
# The fuzz targets learn from the coverage of every library they drive, so
# everything is instrumented for libFuzzer; each target links libFuzzer itself.
if(NKM_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
