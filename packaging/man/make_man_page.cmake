# Writes a gzipped man page from a program's own --help, so the page and the
# help never drift. Run as a script at build time:
#   cmake -DPROGRAM=<built program> -DNAME=<one-line description> -DVERSION=<x.y.z>
#         -DINCLUDE=<.h2m file> [-DSUBCOMMANDS=ON] -DOUTPUT=<page.1.gz> -P make_man_page.cmake
# With SUBCOMMANDS each subcommand listed under "Subcommands:" in the help gets
# its own --help in a SUBCOMMANDS section.
cmake_minimum_required(VERSION 3.25)

find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
get_filename_component(program_dir "${PROGRAM}" DIRECTORY)
get_filename_component(program_name "${PROGRAM}" NAME)
get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
set(page "${output_dir}/${program_name}.1")

# Run through PATH so the usage lines name the program, not the build tree.
set(run_env "PATH=${program_dir}:$ENV{PATH}")

set(includes --include=${INCLUDE})
if(SUBCOMMANDS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${run_env} ${program_name} --help
                  OUTPUT_VARIABLE help RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program_name} --help failed: ${result}")
  endif()
  string(REGEX REPLACE ".*\nSubcommands:\n" "" listing "${help}")
  # The listing ends at its first blank line; a footer may follow it.
  string(FIND "${listing}" "\n\n" listing_end)
  if(listing_end GREATER_EQUAL 0)
    string(SUBSTRING "${listing}" 0 ${listing_end} listing)
  endif()
  string(REPLACE "\n" ";" listing_lines "${listing}")
  set(section "[SUBCOMMANDS]\n")
  foreach(line IN LISTS listing_lines)
    if(NOT line MATCHES "^  ([a-z][a-z0-9-]*) ")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${run_env} ${program_name} ${name} --help
                    OUTPUT_VARIABLE sub_help RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${program_name} ${name} --help failed: ${result}")
    endif()
    string(REPLACE "\\" "\\e" sub_help "${sub_help}")
    string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" sub_help "\n${sub_help}")
    string(STRIP "${sub_help}" sub_help)
    string(APPEND section ".SS ${name}\n.nf\n${sub_help}\n.fi\n")
  endforeach()
  file(WRITE "${output_dir}/${program_name}-subcommands.h2m" "${section}")
  list(APPEND includes --include=${output_dir}/${program_name}-subcommands.h2m)
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${run_env}
          ${HELP2MAN} --no-info --section=1 --name=${NAME} --version-string=${VERSION}
          ${includes} --output=${page} ${program_name}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${program_name}: ${result}")
endif()
# help2man fills the lines under "Examples:" into one paragraph: one command a
# line, as the help shows them.
file(READ "${page}" text)
string(REGEX REPLACE "\n\\.SH EXAMPLES\n\\.IP\n(([^.\n][^\n]*\n)+)" "\n.SH EXAMPLES\n.nf\n\\1.fi\n"
                     text "${text}")
file(WRITE "${page}" "${text}")
execute_process(COMMAND ${GZIP} -9nf ${page} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${page}: ${result}")
endif()
