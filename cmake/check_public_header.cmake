# Compiles the public header on its own as C99 and C11 with the C compiler
# (C_COMPILER) and as C++11 to C++20 with the C++ compiler (CXX_COMPILER),
# each with -Wall -Wextra -pedantic -Werror, and checks that it leaves no
# macro behind but its include guard, SDR_TEXT_LEN and
# TAVIK_D3XX_DOWNLOAD_URL: a program that includes it gets nothing else of
# ours in its namespace.
#   cmake -DHEADER=.../tavik.h -DWORK_DIR=... -DC_COMPILER=... -DCXX_COMPILER=... -P check_public_header.cmake
set(allowed_macros TAVIK_API_TAVIK_H SDR_TEXT_LEN TAVIK_D3XX_DOWNLOAD_URL)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/include/tavik)
file(COPY_FILE ${HEADER} ${WORK_DIR}/include/tavik/tavik.h)
file(WRITE ${WORK_DIR}/with.c "#include <tavik/tavik.h>\n")
# The same system headers without ours: what they define is not ours.
file(WRITE ${WORK_DIR}/without.c "#include <stddef.h>\n#include <stdint.h>\n#ifndef __cplusplus\n#include <stdbool.h>\n#endif\n")

set(failures "")
function(macros_of compiler language standard file out)
  execute_process(COMMAND ${compiler} -x ${language} -std=${standard} -I${WORK_DIR}/include -dM -E ${file}
                  OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${compiler} -std=${standard} -dM -E failed: ${err}")
  endif()
  string(REGEX MATCHALL "#define [A-Za-z_][A-Za-z0-9_]*" defines "${text}")
  list(TRANSFORM defines REPLACE "#define " "")
  set(${out} ${defines} PARENT_SCOPE)
endfunction()

foreach(case IN ITEMS "${C_COMPILER};c;c99" "${C_COMPILER};c;c11" "${CXX_COMPILER};c++;c++11"
                      "${CXX_COMPILER};c++;c++14" "${CXX_COMPILER};c++;c++17" "${CXX_COMPILER};c++;c++20")
  list(GET case 0 compiler)
  list(GET case 1 language)
  list(GET case 2 standard)
  execute_process(COMMAND ${compiler} -x ${language} -std=${standard} -Wall -Wextra -pedantic -Werror
                          -I${WORK_DIR}/include -fsyntax-only ${WORK_DIR}/with.c
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(APPEND failures "-std=${standard}: ${out}${err}\n")
    continue()
  endif()
  macros_of(${compiler} ${language} ${standard} ${WORK_DIR}/with.c with)
  macros_of(${compiler} ${language} ${standard} ${WORK_DIR}/without.c without)
  list(REMOVE_ITEM with ${without} ${allowed_macros})
  if(with)
    string(APPEND failures "-std=${standard}: the header leaves these macros defined: ${with}\n")
  else()
    message(STATUS "-std=${standard}: clean")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
