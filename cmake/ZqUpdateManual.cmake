# Writes zq_update's manual page from the program's own help, run at build
# time with `cmake -P`:
#
#   -DPROGRAM=zq_update -DHELP2MAN=help2man -DINCLUDE=packaging/zq_update.h2m
#   -DVERSION=1.0.0 -DEPOCH=seconds -DWORK=folder -DOUT=zq_update.1
#
# The top of the page is help2man over `zq_update --help`; a COMMANDS section
# holds help2man over `zq_update help COMMAND` for every command that --help
# lists, so a command added to the program is in the page without a change
# here. Example lines keep their line breaks.
cmake_minimum_required(VERSION 3.16)
foreach(var PROGRAM HELP2MAN INCLUDE VERSION EPOCH WORK OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ZqUpdateManual.cmake: ${var} is not set")
  endif()
endforeach()
set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})
file(MAKE_DIRECTORY ${WORK})

# The page help2man makes for one help option, read into `var`.
function(zq_help2man var helpOption name out)
  execute_process(
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --help-option=${helpOption}
      --version-string ${VERSION} --name ${name} ${ARGN} --output ${out} ${PROGRAM}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man failed for '${helpOption}' (${rc})")
  endif()
  file(READ ${out} page)
  set(${var} "${page}" PARENT_SCOPE)
endfunction()

# Example lines as they stand in the help, one to a line (help2man fills them
# into one paragraph): from the EXAMPLES heading `heading` to the next
# heading or the end.
function(zq_keep_example_lines var page heading)
  string(FIND "${page}" "${heading}\n.IP\n" at)
  if(at LESS 0)
    set(${var} "${page}" PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "${heading}\n.IP\n" skip)
  math(EXPR from "${at} + ${skip}")
  string(SUBSTRING "${page}" 0 ${from} head)
  string(SUBSTRING "${page}" ${from} -1 rest)
  string(FIND "${rest}" "\n.S" end)
  if(end LESS 0)
    set(body "${rest}")
    set(tail "")
  else()
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${rest}" 0 ${end} body)
    string(SUBSTRING "${rest}" ${end} -1 tail)
  endif()
  set(${var} "${head}.nf\n${body}.fi\n${tail}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc})")
endif()
# The names under "Commands:", up to the next blank line.
string(FIND "${help}" "\nCommands:\n" at)
if(at LESS 0)
  message(FATAL_ERROR "${PROGRAM} --help lists no commands")
endif()
math(EXPR at "${at} + 11")
string(SUBSTRING "${help}" ${at} -1 rest)
string(FIND "${rest}" "\n\n" end)
string(SUBSTRING "${rest}" 0 ${end} list)
string(REGEX MATCHALL "(^|\n)  [a-z][a-z0-9_-]*" names "${list}")
set(commands "")
foreach(n ${names})
  string(STRIP "${n}" n)
  if(NOT n STREQUAL "help")
    list(APPEND commands ${n})
  endif()
endforeach()

set(section "[COMMANDS]\n.PP\nEach command's help, as \\fBzq_update help\\fR \\fICOMMAND\\fR prints it.\n")
foreach(cmd ${commands})
  zq_help2man(page "help ${cmd}" "${cmd}" ${WORK}/${cmd}.1)
  zq_keep_example_lines(page "${page}" ".SH EXAMPLES")
  # From the synopsis on; help2man's sections become paragraphs with a
  # bold title inside this command's subsection.
  string(FIND "${page}" ".SH SYNOPSIS\n" at)
  string(SUBSTRING "${page}" ${at} -1 page)
  string(REPLACE ".SH SYNOPSIS\n" ".SS ${cmd}\n.PP\n" page "${page}")
  string(REPLACE ".SH DESCRIPTION\n" ".PP\n" page "${page}")
  string(REPLACE ".SH OPTIONS\n" ".PP\n.B Options:\n" page "${page}")
  string(REPLACE ".SH EXAMPLES\n" ".PP\n.B Examples:\n" page "${page}")
  string(REGEX REPLACE "\n\\.SS \"([^\"\n]*)\"\n" "\n.PP\n.B \"\\1\"\n" page "${page}")
  string(APPEND section "${page}")
endforeach()
file(WRITE ${WORK}/commands.h2m "${section}")

zq_help2man(page "--help" "write new firmware into ZQ devices (command line)" ${WORK}/top.1
  --include ${INCLUDE} --include ${WORK}/commands.h2m)
zq_keep_example_lines(page "${page}" ".SH EXAMPLES")
file(WRITE ${OUT}.tmp "${page}")
file(RENAME ${OUT}.tmp ${OUT})
