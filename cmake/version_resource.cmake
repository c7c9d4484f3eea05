# tavik_version_resource(<target> <description>): a Windows DLL or program
# carries the project's version in a version resource (what Explorer shows
# under Details), and a test checks that the built file has it.
function(tavik_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  # Four numbers, as the resource wants them; a missing one is 0.
  set(numbers "")
  foreach(field MAJOR MINOR PATCH TWEAK)
    if(PROJECT_VERSION_${field} STREQUAL "")
      list(APPEND numbers 0)
    else()
      list(APPEND numbers ${PROJECT_VERSION_${field}})
    endif()
  endforeach()
  list(JOIN numbers "," tavik_rc_numbers)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(tavik_rc_file_type 1)
  else()
    set(tavik_rc_file_type 2)
  endif()
  set(tavik_rc_target ${target})
  set(tavik_rc_description "${description}")
  # configure_file fills in the version and the description, file(GENERATE)
  # the file name the target gets.
  set(stem ${CMAKE_CURRENT_BINARY_DIR}/${target}_version)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${stem}.rc.in @ONLY)
  file(GENERATE OUTPUT ${stem}.rc INPUT ${stem}.rc.in)
  target_sources(${target} PRIVATE ${stem}.rc)

  add_test(NAME ${target}_version_resource
           COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${target}> -DVERSION=${PROJECT_VERSION}
                   -DNUMBERS=${tavik_rc_numbers} -DFILE_NAME=$<TARGET_FILE_NAME:${target}>
                   -DWINDRES=${CMAKE_RC_COMPILER}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_version_resource.cmake)
endfunction()
