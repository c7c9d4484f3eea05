cmake_minimum_required(VERSION 3.25)
# Checks that a Windows binary carries a version resource with the given
# version and file name. The resource's texts are UTF-16, each key followed
# by its value:
#   cmake -DFILE=path -DVERSION=0.1.0 -DFILE_NAME=x.dll -DSTRINGS=strings -P check_version_resource.cmake
execute_process(COMMAND ${STRINGS} -a -el -n 1 ${FILE} OUTPUT_VARIABLE texts RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${STRINGS} failed on ${FILE}")
endif()
# One text a line; matched as a whole, since a binary's other texts would not
# make a CMake list.
set(texts "\n${texts}\n")
if(NOT texts MATCHES "\nVS_VERSION_INFO\n")
  message(FATAL_ERROR "${FILE} has no version resource")
endif()
set(wrong "")
foreach(key_value "FileVersion=${VERSION}" "ProductVersion=${VERSION}" "OriginalFilename=${FILE_NAME}"
        "ProductName=tavik")
  string(REGEX REPLACE "=.*" "" key "${key_value}")
  string(REGEX REPLACE "^[^=]*=" "" want "${key_value}")
  set(value "")
  if(texts MATCHES "\n${key}\n([^\n]*)\n")
    set(value "${CMAKE_MATCH_1}")
  endif()
  if(NOT value STREQUAL want)
    string(APPEND wrong " ${key} [${value}] (expected [${want}])")
  endif()
endforeach()
if(wrong)
  message(FATAL_ERROR "${FILE}'s version resource has${wrong}")
endif()
message(STATUS "${FILE} carries version ${VERSION} as ${FILE_NAME}")
