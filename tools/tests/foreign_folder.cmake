# tavik-rx.exe with its plug-in, the device library and the emulated D3XX DLL
# copied into a folder whose name has letters beyond ASCII and beyond the
# ANSI code pages (λ), run from elsewhere by its full path: it finds its
# plug-in there and opens the receiver, and with one of the DLLs missing or
# broken it names that one, the plug-in's path and the rule: the two that must
# sit together and FTDI's DLL, which may instead be where its driver put it. The folder is made here, at run time, so that no non-ASCII name
# has to pass through ctest's command line.
#   EMULATOR, PROGRAM, PLUGIN, LIBRARY, D3XX (paths), WORK_DIR, BITS
cmake_minimum_required(VERSION 3.25)

set(folder "${WORK_DIR}/Empfänger é λ")
get_filename_component(plugin_name ${PLUGIN} NAME)
get_filename_component(library_name ${LIBRARY} NAME)
get_filename_component(d3xx_name ${D3XX} NAME)
get_filename_component(program_name ${PROGRAM} NAME)

set(failures "")
macro(fail text)
  string(APPEND failures "  ${text}\n")
endmacro()

function(set_up_folder)
  file(REMOVE_RECURSE "${folder}")
  file(MAKE_DIRECTORY "${folder}")
  file(COPY ${PROGRAM} ${PLUGIN} ${LIBRARY} ${D3XX} DESTINATION "${folder}")
endfunction()

# Runs the copy with the arguments and checks its exit code and what it says.
#   EXIT code  STDOUT regex  STDERR regex...
function(check_run label)
  cmake_parse_arguments(R "" "EXIT;STDOUT" "ARGS;STDERR" ${ARGN})
  execute_process(COMMAND ${EMULATOR} "${folder}/${program_name}" ${R_ARGS}
                  WORKING_DIRECTORY ${WORK_DIR}
                  RESULT_VARIABLE exit_code OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  set(problems "")
  if(NOT exit_code STREQUAL R_EXIT)
    string(APPEND problems "    exit code ${exit_code}, expected ${R_EXIT}\n")
  endif()
  if(R_STDOUT AND NOT stdout MATCHES "${R_STDOUT}")
    string(APPEND problems "    standard output does not match: ${R_STDOUT}\n")
  endif()
  foreach(re IN LISTS R_STDERR)
    if(NOT stderr MATCHES "${re}")
      string(APPEND problems "    standard error does not match: ${re}\n")
    endif()
  endforeach()
  if(problems)
    set(failures "${failures}  ${label}:\n${problems}    --- standard error:\n${stderr}\n" PARENT_SCOPE)
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set_up_folder()
check_run("all four in the folder" ARGS --info EXIT 0 STDOUT "device: +tavik_441_7\r?\n")

# The plug-in's path as the program found it, in UTF-8 on a pipe.
set(plugin_in_folder "Empfänger é λ[\\\\/]${plugin_name}")
set(rule "${plugin_name} and ${library_name} \\(${BITS}-bit, as tavik-rx.exe is\\) must sit together in one folder, and FTDI's ${d3xx_name} must be installed with FTDI's D3XX driver")
# FTDI's DLL may be missing from the folder, but not from the system too.
foreach(case "${d3xx_name};remove;FTDI's ${d3xx_name} is not installed \\(FTDI's D3XX driver puts it in the system folder\\)"
             "${d3xx_name};text;${d3xx_name} in its folder is not a DLL"
             "${library_name};remove;${library_name} is missing from its folder")
  list(GET case 0 file)
  list(GET case 1 how)
  list(GET case 2 said)
  set_up_folder()
  file(REMOVE "${folder}/${file}")
  if(how STREQUAL "text")
    file(WRITE "${folder}/${file}" "not a DLL\n")
  endif()
  check_run("${file}: ${how}" ARGS --info EXIT 3
    STDERR "tavik-rx: error: the ExtIO plug-in [^\n]*${plugin_in_folder} cannot load the libraries it needs: ${said}. ${rule}")  # ". " for "; ", which would split the list
endforeach()

# Without the plug-in the folder it looked in is named as it is.
set_up_folder()
file(REMOVE "${folder}/${plugin_name}")
check_run("${plugin_name}: remove" ARGS --info EXIT 3
  STDERR "cannot find the ExtIO plug-in ${plugin_name} \\(looked in [^\n]*Empfänger é λ and ")

file(REMOVE_RECURSE ${WORK_DIR})
if(failures)
  message(FATAL_ERROR "failed:\n${failures}")
endif()
