# Build settings shared by every target of the project.

if(MINGW)
  # Ship DLLs and programs that need only system DLLs: libgcc, libstdc++ and
  # winpthreads are linked in.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# clang 14 writes DWARF 5 debug info, which valgrind 3.19 cannot read: the
# memcheck test of a clang build needs version 4.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT MINGW)
  add_compile_options(-fdebug-default-version=4)
endif()

if(TAVIK_SANITIZER STREQUAL "address")
  set(TAVIK_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
elseif(TAVIK_SANITIZER STREQUAL "thread")
  set(TAVIK_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT TAVIK_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TAVIK_SANITIZER must be empty, address or thread")
endif()
if(TAVIK_SANITIZER_FLAGS)
  add_compile_options(${TAVIK_SANITIZER_FLAGS})
  add_link_options(${TAVIK_SANITIZER_FLAGS})
endif()

# A fuzzing build (clang): every target is instrumented for libFuzzer's
# coverage and runs under AddressSanitizer and UndefinedBehaviorSanitizer; the
# fuzz targets themselves add -fsanitize=fuzzer for libFuzzer's main.
option(TAVIK_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)
if(TAVIK_FUZZ)
  if(NOT TAVIK_SANITIZER STREQUAL "")
    message(FATAL_ERROR "TAVIK_FUZZ brings its own sanitizers: leave TAVIK_SANITIZER empty")
  endif()
  add_compile_options(-fsanitize=address,undefined -fsanitize=fuzzer-no-link
                      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # clang puts the sanitizer run-time into the executable, so a shared library
  # leaves its calls into it unresolved; this undoes the libraries'
  # --no-undefined, and must come after it on the link line.
  string(APPEND CMAKE_CXX_STANDARD_LIBRARIES " -Wl,-z,undefs")
endif()

# The Linux binaries hardened as Debian builds its own (dpkg-buildflags):
# fortified libc calls where the compiler optimises (glibc needs -O for them),
# a read-only relocation table and every symbol bound at load time. Not the
# sanitizer and fuzzing builds, whose run-times intercept those calls, nor
# Windows; flags that already choose a fortify level keep it.
if(NOT WIN32 AND TAVIK_SANITIZER STREQUAL "" AND NOT TAVIK_FUZZ)
  if(NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "_FORTIFY_SOURCE")
    add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(LINKER:-z,relro,-z,now)
endif()

# Compile options for the project's own code (not for third-party sources).
function(tavik_target_defaults target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                         -Wconversion -Wno-sign-conversion)
  if(TAVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Code that goes into the Windows DLLs a host loads and unloads: built
# without C++ exceptions, so that no part of the exception run-time (with its
# emulated TLS and winpthreads, which never give back what they take) is
# linked in; platform/ supplies the allocation functions it then needs.
function(tavik_dll_code target)
  if(MINGW)
    target_compile_options(${target} PRIVATE -fno-exceptions)
  endif()
endfunction()

# Where a test entry keeps the plug-in's settings file: a folder of its own in
# the build tree, never the user's, so that no entry sees another's file. The
# plug-in takes it from XDG_CONFIG_HOME, on Windows from APPDATA, which wine
# sets from its prefix whatever the environment says: there the programs run
# under settings_folder_launcher (tests/), which sets APPDATA from
# XDG_CONFIG_HOME. Call it after any setting of the entry's ENVIRONMENT.
function(tavik_test_settings_folder test)
  set(dir ${CMAKE_BINARY_DIR}/test-settings/${test})
  file(MAKE_DIRECTORY ${dir})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT XDG_CONFIG_HOME=${dir})
endfunction()

# One test program = one ctest entry. Under wine each start costs about half a
# second, so cases are grouped per program rather than listed one by one.
function(tavik_add_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tavik_target_defaults(${name})
  # tests/support's headers check the counter pattern with pattern/.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} counter_pattern GTest::gtest GTest::gtest_main)
  if(WIN32)
    add_test(NAME ${name} COMMAND settings_folder_launcher $<TARGET_FILE:${name}> --gtest_color=no)
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  tavik_test_settings_folder(${name})
  if(CMAKE_CROSSCOMPILING)
    # wine does not always pass a crash on as a failing exit code: a program
    # passes only when GoogleTest finished the run and reported success.
    set_tests_properties(${name} PROPERTIES
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
      FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\];Unhandled;page fault;wine: ")
  endif()
endfunction()

# On Linux the emulated bridge follows libftd3xx 1.1 unless TAVIK_SIM_D3XX
# says otherwise: a test program named here runs a second time, as its own
# entry, against the emulator's 1.0 model. Windows has one form of the calls.
function(tavik_also_against_d3xx_1_0 name)
  if(NOT WIN32)
    add_test(NAME ${name}_d3xx_1_0 COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name}_d3xx_1_0 PROPERTIES TIMEOUT 600 ENVIRONMENT TAVIK_SIM_D3XX=1.0)
    tavik_test_settings_folder(${name}_d3xx_1_0)
  endif()
endfunction()

# A test that a shared library exports exactly the names given in EXPECTED
# and ORDINALS (name:ordinal pairs; a Windows DLL must export each of those
# with its ordinal) and, for a Windows DLL, imports only system DLLs and
# ALLOWED_IMPORTS, and from IMPORTS_FROM exactly EXPECTED_IMPORTS (names or
# name:ordinal pairs), each by its name, by its ordinal or either, as
# IMPORT_BY says (name, ordinal or any; name when not given); a Linux library
# must have the soname SONAME when one is given. With DEFINED_IN (one of the
# target's source files), the names that file defines as C functions must be
# the same as EXPECTED: the list the export files are made from can then
# neither leave a definition out nor name one that is not there.
function(tavik_add_export_test name)
  cmake_parse_arguments(E "" "TARGET;IMPORTS_FROM;IMPORT_BY;SONAME;DEFINED_IN"
                        "EXPECTED;ORDINALS;ALLOWED_IMPORTS;EXPECTED_IMPORTS" ${ARGN})
  set(soname_args "")
  set(defined_in_args "")
  if(E_DEFINED_IN)
    # 32-bit Windows objects put an underscore before a C name.
    set(prefix "")
    if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(prefix _)
    endif()
    set(defined_in_args -DDEFINED_IN=${E_DEFINED_IN} "-DOBJECTS=$<TARGET_OBJECTS:${E_TARGET}>"
        -DNM=${CMAKE_NM} -DSYMBOL_PREFIX=${prefix})
  endif()
  if(WIN32)
    set(tool ${CMAKE_OBJDUMP})
  else()
    find_program(NM_PROGRAM nm REQUIRED)
    set(tool ${NM_PROGRAM})
    if(E_SONAME)
      find_program(READELF_PROGRAM readelf REQUIRED)
      set(soname_args -DSONAME=${E_SONAME} -DREADELF=${READELF_PROGRAM})
    endif()
  endif()
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${E_TARGET}> "-DEXPECTED=${E_EXPECTED}"
                   "-DORDINALS=${E_ORDINALS}" -DTOOL=${tool} "-DALLOWED_IMPORTS=${E_ALLOWED_IMPORTS}"
                   "-DIMPORTS_FROM=${E_IMPORTS_FROM}" "-DEXPECTED_IMPORTS=${E_EXPECTED_IMPORTS}"
                   "-DIMPORT_BY=${E_IMPORT_BY}" ${soname_args} ${defined_in_args}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
endfunction()
