# Makes the release zip with cpack into a scratch directory, unpacks it and
# checks what it holds (see packaging.cmake).
#   CPACK, BUILD_DIR, WORK_DIR, ARCHIVE (the zip's name without .zip), FILES,
#   D3XX_FILE (the emulated D3XX DLL's name, which only emulator/ may hold)
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
execute_process(COMMAND ${CPACK} -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/package
                RESULT_VARIABLE cpack_exit OUTPUT_VARIABLE cpack_log ERROR_VARIABLE cpack_log)
set(zip ${WORK_DIR}/package/${ARCHIVE}.zip)
if(NOT cpack_exit EQUAL 0 OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack made no ${ARCHIVE}.zip:\n${cpack_log}")
endif()
file(ARCHIVE_EXTRACT INPUT ${zip} DESTINATION ${WORK_DIR}/unpacked)
set(top ${WORK_DIR}/unpacked/${ARCHIVE})

set(failures "")
foreach(f IN LISTS FILES)
  if(NOT EXISTS ${top}/${f})
    string(APPEND failures "  ${f} is not in the archive\n")
  endif()
endforeach()

# A D3XX DLL beside the plug-in would be found before the one FTDI's driver
# installs: the emulated one lies in emulator/ alone, and nothing else in
# the archive goes by that name, in any case.
string(TOLOWER "${D3XX_FILE}" d3xx_lower)
file(GLOB_RECURSE held RELATIVE ${top} ${top}/*)
foreach(f IN LISTS held)
  get_filename_component(name "${f}" NAME)
  string(TOLOWER "${name}" name)
  if(name STREQUAL d3xx_lower AND NOT f STREQUAL "emulator/${D3XX_FILE}")
    string(APPEND failures "  ${f}: a D3XX DLL outside emulator/\n")
  endif()
endforeach()

# What each text must say.
#   file|regex|what it is
set(texts
  "LICENSE.txt|Everything in this repository is our own code, under the MIT licence|the project's licence"
  "LICENSE.txt|Permission is hereby granted, free of charge|the MIT licence's text"
  "THIRD-PARTY-NOTICES.txt|Files: mingw-w64-libraries/winpthreads/\\*\nCopyright: [0-9-]+ mingw-w64 project|winpthreads' copyright"
  "THIRD-PARTY-NOTICES.txt|License: expat\n Permission is hereby granted|winpthreads' permission notice"
  "THIRD-PARTY-NOTICES.txt|Neither the name of Lockless Inc\\.|the Lockless Inc. notice of winpthreads' pthread.h"
  "THIRD-PARTY-NOTICES.txt|GCC RUNTIME LIBRARY EXCEPTION\n\nVersion 3\\.1|the GCC Runtime Library Exception"
  "THIRD-PARTY-NOTICES.txt|No Weakening of GCC Copyleft|the whole exception"
  "THIRD-PARTY-NOTICES.txt|No FFTW:|that no FFTW terms apply"
  "THIRD-PARTY-NOTICES.txt|Copyright: [0-9-]+ Niels Lohmann|nlohmann/json's notice"
  "INSTALL.txt|Copy ExtIO_tavik.dll and tavik.dll|that the plug-in and the library are what a user copies"
  "INSTALL.txt|D3XX driver, whose installer puts FTDI's ${D3XX_FILE}|where FTDI's DLL comes from"
  "emulator/README.txt|is NOT FTDI's library|that the DLL beside it is emulated"
  "emulator/README.txt|a new, empty folder of its own|to try it in a folder of its own"
  "emulator/README.txt|Never use the folder of an installed SDR host program|never beside a real installation")
foreach(entry IN LISTS texts)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 f)
  list(GET entry 1 re)
  list(GET entry 2 what)
  if(NOT EXISTS ${top}/${f})
    continue()
  endif()
  file(READ ${top}/${f} text)
  if(NOT text MATCHES "${re}")
    string(APPEND failures "  ${f} lacks ${what} (${re})\n")
  endif()
endforeach()
# file(READ) drops the carriage returns, so the line endings are counted in
# the bytes.
foreach(f INSTALL.txt LICENSE.txt THIRD-PARTY-NOTICES.txt emulator/README.txt)
  if(EXISTS ${top}/${f})
    file(READ ${top}/${f} bytes HEX)
    string(REGEX REPLACE "(..)" "\\1 " bytes "${bytes}")
    string(REGEX MATCHALL "0a " line_feeds " ${bytes}")
    string(REGEX MATCHALL "0d 0a " crlfs " ${bytes}")
    list(LENGTH line_feeds lines)
    list(LENGTH crlfs windows_lines)
    if(lines EQUAL 0 OR NOT lines EQUAL windows_lines)
      string(APPEND failures "  ${f}: ${windows_lines} of its ${lines} lines end as Windows' do\n")
    endif()
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "the release archive ${ARCHIVE}.zip:\n${failures}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
