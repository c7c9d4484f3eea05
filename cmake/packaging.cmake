# The release archive of a Windows build: the plug-in, the device library,
# tavik-rx.exe, the installation notes, the licence and the third-party
# notices, and in a folder of its own, emulator/, the emulated D3XX DLL
# (under FTDI's name, FTD3XX.dll) with its own notes, in one zip:
#   cmake --build --preset win64 --target package
if(NOT WIN32)
  return()
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(tavik_package_arch win64)
else()
  set(tavik_package_arch win32)
endif()

# Each binary in the archive says which version it is and what it is: the
# emulated D3XX DLL too, under its own name, so that it is not taken for FTDI's.
tavik_version_resource(tavik "Tavik receiver device library")
tavik_version_resource(extio_tavik "ExtIO plug-in for the Tavik receiver")
tavik_version_resource(tavik-rx "Tavik receiver capture tool")
tavik_version_resource(d3xx_sim "Emulated FT60x bridge and Tavik receiver (in place of FTDI's D3XX library)")

# The notes get Windows line endings, for the editors of the host's users;
# so do the licence and the third-party notices.
configure_file(${PROJECT_SOURCE_DIR}/tools/INSTALL.txt ${CMAKE_CURRENT_BINARY_DIR}/INSTALL.txt
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/sim/README.txt ${CMAKE_CURRENT_BINARY_DIR}/emulator/README.txt
               @ONLY NEWLINE_STYLE CRLF)

# The notices of what is linked in statically, taken from the Debian
# packages of the toolchain and headers that built it: the text then matches
# the code in the binaries. A part that cannot be found is left out with a
# warning, and the tavik_release_zip test fails on it.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(tavik_mingw_dev mingw-w64-x86-64-dev)
else()
  set(tavik_mingw_dev mingw-w64-i686-dev)
endif()
set(tavik_winpthreads_copyright /usr/share/doc/${tavik_mingw_dev}/copyright)
set(tavik_gcc_copyright /usr/share/doc/gcc-mingw-w64-base/copyright)
set(tavik_json_copyright /usr/share/doc/nlohmann-json3-dev/copyright)

# The text of `file` from the first `from` on (the paragraphs of a Debian
# copyright file), up to but not including `to` after it.
function(tavik_notice_part out file from to)
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS ${file})
    message(WARNING "${file} not found: the release archive's notices lack a part")
    return()
  endif()
  file(READ ${file} text)
  string(FIND "${text}" "${from}" start)
  if(start LESS 0)
    message(WARNING "${file} has no '${from}': the release archive's notices lack a part")
    return()
  endif()
  string(SUBSTRING "${text}" ${start} -1 text)
  string(FIND "${text}" "${to}" end)
  if(end LESS 0)
    message(WARNING "${file} has no '${to}': the release archive's notices lack a part")
    return()
  endif()
  string(SUBSTRING "${text}" 0 ${end} text)
  set(${out} "${text}\n" PARENT_SCOPE)
endfunction()

tavik_notice_part(winpthreads_files ${tavik_winpthreads_copyright}
                  "Files: mingw-w64-libraries/winpthreads/*" "Files: mingw-w64-libraries/winstorecompat/")
tavik_notice_part(winpthreads_expat ${tavik_winpthreads_copyright} "License: expat\n Permission"
                  "\n\nLicense:")
tavik_notice_part(winpthreads_bsd ${tavik_winpthreads_copyright} "License: BSD-3-clause\n Redistribution"
                  "\n\nLicense:")
set(tavik_winpthreads_notice "${winpthreads_files}${winpthreads_expat}\n${winpthreads_bsd}")
tavik_notice_part(tavik_gcc_exception ${tavik_gcc_copyright} "GCC RUNTIME LIBRARY EXCEPTION"
                  "\n\n\nlibquadmath")
tavik_notice_part(json_files ${tavik_json_copyright} "Files: *" "Files: debian/*")
tavik_notice_part(json_expat ${tavik_json_copyright} "License: Expat\n Permission" "\n\nLicense:")
set(tavik_json_notice "${json_files}${json_expat}")
# configure_file's NEWLINE_STYLE leaves the substituted texts' line ends
# alone, so every line is made Windows' here.
file(READ ${CMAKE_CURRENT_LIST_DIR}/THIRD-PARTY-NOTICES.txt.in tavik_notices)
string(CONFIGURE "${tavik_notices}" tavik_notices @ONLY)
string(REPLACE "\n" "\r\n" tavik_notices "${tavik_notices}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt "${tavik_notices}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/THIRD-PARTY-NOTICES.txt.in)

# The DLLs' import libraries are for linking, not for the archive. The
# emulated DLL never lies beside the plug-in: there it would be found before
# the FTD3XX.dll that FTDI's driver installs, and pass for a receiver.
install(TARGETS tavik-rx extio_tavik tavik
        RUNTIME DESTINATION . COMPONENT release
        ARCHIVE DESTINATION lib COMPONENT development EXCLUDE_FROM_ALL)
install(TARGETS d3xx_sim
        RUNTIME DESTINATION emulator COMPONENT release
        ARCHIVE DESTINATION lib COMPONENT development EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/emulator/README.txt DESTINATION emulator COMPONENT release)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/INSTALL.txt ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
              ${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt
        DESTINATION . COMPONENT release)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tavik)
set(CPACK_PACKAGE_VENDOR tavik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ExtIO plug-in and capture tool for the Tavik USB 3.0 SDR receiver")
set(CPACK_PACKAGE_FILE_NAME tavik-${PROJECT_VERSION}-${tavik_package_arch})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)  # the build keeps its debug information; the archive does not need it
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)  # cpack -B DIR puts it elsewhere
include(CPack)

# The archive as cpack makes it, unpacked: every file it should hold, the
# D3XX DLL only in emulator/, the licence, and the notices with the
# winpthreads and GCC texts.
add_test(NAME tavik_release_zip
         COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/release_zip_test
                 -DARCHIVE=tavik-${PROJECT_VERSION}-${tavik_package_arch}
                 "-DFILES=$<TARGET_FILE_NAME:tavik-rx>;$<TARGET_FILE_NAME:extio_tavik>;$<TARGET_FILE_NAME:tavik>;emulator/$<TARGET_FILE_NAME:d3xx_sim>;emulator/README.txt;INSTALL.txt;LICENSE.txt;THIRD-PARTY-NOTICES.txt"
                 -DD3XX_FILE=$<TARGET_FILE_NAME:d3xx_sim>
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_release_zip.cmake)
set_tests_properties(tavik_release_zip PROPERTIES TIMEOUT 600)
