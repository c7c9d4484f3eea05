# tavik_limit_exports(<target> <export>...): the shared library <target>
# exports these names and nothing else. An export is a plain name (cdecl, the
# same on every platform) or Name@N for a stdcall function taking N bytes of
# arguments, which 32-bit Windows decorates that way: the DLL exports it under
# its plain name, an alias of Name@N, so a wrong N fails the link. The
# module-definition file (Windows) or version script (elsewhere) is written
# into the build tree from the list.
function(tavik_limit_exports target)
  set(names "")
  set(def "EXPORTS\n")
  foreach(export IN LISTS ARGN)
    if(NOT export MATCHES "^([A-Za-z_][A-Za-z0-9_]*)(@([0-9]+))?$")
      message(FATAL_ERROR "${target}: \"${export}\" is neither a name nor Name@N")
    endif()
    set(name ${CMAKE_MATCH_1})
    list(APPEND names ${name})
    if(CMAKE_MATCH_2 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
      string(APPEND def "    ${name} = ${export}\n")
    else()
      string(APPEND def "    ${name}\n")
    endif()
  endforeach()
  if(WIN32)
    # No LIBRARY line: the DLL takes the name of the file it is linked to.
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}.def)
    tavik_write_if_changed(${file} "; The exports of ${target}, and nothing else (written by CMake).\n${def}")
    target_sources(${target} PRIVATE ${file})
  else()
    list(JOIN names ";\n    " globals)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    tavik_write_if_changed(${file} "{\n  global:\n    ${globals};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE -Wl,--version-script=${file})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
  endif()
endfunction()

# Rewrites a file only when its content changes, so that what depends on it
# is not rebuilt at every configure.
function(tavik_write_if_changed file content)
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${file} "${content}")
  endif()
endfunction()
