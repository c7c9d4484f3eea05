# The release archive of a Windows build: the plug-in, the device library,
# the emulated D3XX DLL (FTD3XX.dll; replace it with the vendor's for a receiver),
# tavik-rx.exe and the installation notes, in one zip:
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

# The notes get Windows line endings, for the editors of the host's users.
configure_file(${PROJECT_SOURCE_DIR}/tools/INSTALL.txt ${CMAKE_CURRENT_BINARY_DIR}/INSTALL.txt
               @ONLY NEWLINE_STYLE CRLF)

# The DLLs' import libraries are for linking, not for the archive.
install(TARGETS tavik-rx extio_tavik tavik d3xx_sim
        RUNTIME DESTINATION . COMPONENT release
        ARCHIVE DESTINATION lib COMPONENT development EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/INSTALL.txt DESTINATION . COMPONENT release)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME tavik)
set(CPACK_PACKAGE_VENDOR tavik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ExtIO plug-in and capture tool for the Tavik USB 3.0 SDR receiver")
set(CPACK_PACKAGE_FILE_NAME tavik-${PROJECT_VERSION}-${tavik_package_arch})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)  # the build keeps its debug information; the archive does not need it
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
