# Where the library's lines go, seen from outside: log_door_client (a C
# program that includes only the public header) is run as it is, with a log
# function, and with TAVIK_LOG=none and =stderr; then asked for D3XX's status
# with the emulated bridge and, on Linux, with each unusable libftd3xx.so and
# with none (a loader audit hides every libftd3xx).
#   cmake -DCLIENT=<program> -DD3XX_FILE=<name> [-DEMULATOR=<runner;args>]
#         [-DUNUSABLE_D3XX_DIR=<dir>] [-DHIDING_D3XX_AUDIT=<library>] -P log_door.cmake
cmake_minimum_required(VERSION 3.20)

set(failures "")
# Runs the client with the environment changes given (NAME=value, or
# --unset=NAME) and its arguments; sets <prefix>_out, _err and _rc, with
# carriage returns dropped (a Windows program's text stream adds its own).
function(run_client prefix)
  cmake_parse_arguments(R "" "" "ENV;ARGS" ${ARGN})
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=TAVIK_LOG ${R_ENV}
                          ${EMULATOR} ${CLIENT} ${R_ARGS}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
  string(REPLACE "\r" "" out "${out}")
  string(REPLACE "\r" "" err "${err}")
  set(${prefix}_out "${out}" PARENT_SCOPE)
  set(${prefix}_err "${err}" PARENT_SCOPE)
  set(${prefix}_rc "${rc}" PARENT_SCOPE)
endfunction()

function(expect what condition)
  if(NOT ${condition})
    set(failures "${failures}${what}\n" PARENT_SCOPE)
  endif()
endfunction()

# As it is: the library's lines on standard output, the first among them.
run_client(plain ARGS run)
if(NOT plain_rc EQUAL 0)
  message(FATAL_ERROR "the plain run failed (${plain_rc}): ${plain_err}")
endif()
string(FIND "${plain_out}" "It is little endian arch\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "no console line on standard output: ${plain_out}")
endif()

# With the function: the same lines, in the same order, each whole and with
# its level, and nothing on standard output.
run_client(fn ARGS run fn)
set(got "")
set(warnings 0)
string(REPLACE "\n" ";" fn_lines "${fn_err}")
foreach(line IN LISTS fn_lines)
  if(line MATCHES "^([01]) (.*)$")
    string(APPEND got "${CMAKE_MATCH_2}\n")
    if(CMAKE_MATCH_1 STREQUAL "1")
      math(EXPR warnings "${warnings} + 1")
    endif()
  elseif(NOT line STREQUAL "")
    set(failures "${failures}with the function: a line that is no console line: ${line}\n")
  endif()
endforeach()
if(NOT fn_rc EQUAL 0)
  string(APPEND failures "with the function: the run failed (${fn_rc})\n")
endif()
if(NOT fn_out STREQUAL "")
  string(APPEND failures "with the function: standard output got: ${fn_out}\n")
endif()
if(NOT got STREQUAL plain_out)
  string(APPEND failures "with the function: the lines differ from standard output's.\n"
         "standard output:\n${plain_out}\nthe function:\n${got}\n")
endif()
if(NOT warnings EQUAL 0)
  string(APPEND failures "with the function: a run without a fault got ${warnings} warnings\n")
endif()

run_client(none ENV TAVIK_LOG=none ARGS run)
if(NOT none_rc EQUAL 0 OR NOT none_out STREQUAL "" OR NOT none_err STREQUAL "")
  string(APPEND failures "TAVIK_LOG=none (${none_rc}): stdout [${none_out}] stderr [${none_err}]\n")
endif()
run_client(stderr ENV TAVIK_LOG=stderr ARGS run)
if(NOT stderr_rc EQUAL 0 OR NOT stderr_out STREQUAL "" OR NOT stderr_err STREQUAL plain_out)
  string(APPEND failures "TAVIK_LOG=stderr (${stderr_rc}): stdout [${stderr_out}] stderr [${stderr_err}]\n")
endif()

# D3XX's status: usable with the emulated bridge; each unusable file named
# as there but unusable, with the loader's words or the calls it lacks.
run_client(usable ARGS d3xx)
if(NOT usable_out STREQUAL "usable=1 not_found=0 file=${D3XX_FILE} reason=\n")
  string(APPEND failures "D3XX with the emulated bridge (${usable_rc}): ${usable_out}${usable_err}\n")
endif()
if(UNUSABLE_D3XX_DIR)
  foreach(case
      "lacking|${UNUSABLE_D3XX_DIR}/lacking/libftd3xx.so lacks FT_CreateDeviceInfoList, "
      "corrupt|${UNUSABLE_D3XX_DIR}/corrupt/libftd3xx.so: "
      "folder|${UNUSABLE_D3XX_DIR}/folder/libftd3xx.so: ")
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 kind)
    list(GET case 1 says)
    run_client(unusable ENV LD_LIBRARY_PATH=${UNUSABLE_D3XX_DIR}/${kind} ARGS d3xx)
    string(FIND "${unusable_out}" "usable=0 not_found=0 file=${D3XX_FILE} reason=" at_start)
    string(FIND "${unusable_out}" "${says}" at_says)
    if(NOT at_start EQUAL 0 OR at_says EQUAL -1)
      string(APPEND failures "D3XX ${kind} (${unusable_rc}): ${unusable_out}${unusable_err}\n")
    endif()
  endforeach()
endif()

if(HIDING_D3XX_AUDIT)
  run_client(missing ENV LD_AUDIT=${HIDING_D3XX_AUDIT} ARGS d3xx)
  string(FIND "${missing_out}" "usable=0 not_found=1 file=${D3XX_FILE} reason=" at_start)
  string(FIND "${missing_out}" "${D3XX_FILE}" at_name)
  if(NOT at_start EQUAL 0 OR at_name EQUAL -1)
    string(APPEND failures "D3XX missing (${missing_rc}): ${missing_out}${missing_err}\n")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "the lines went where asked; D3XX's status told")
