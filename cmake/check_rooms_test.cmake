# check_rooms.cmake on small trees: a clean one, which it must pass, and the
# same tree with one file planted, whose include it must name by file and
# line. Each case: name | planted file | its include (on line 3) | what the
# check must say, empty where it must pass.
#   cmake -DCHECK=<check_rooms.cmake> -DWORK_DIR=<scratch> -P check_rooms_test.cmake
cmake_minimum_required(VERSION 3.20)

set(clean_tree
  "tavik/api/tavik.h|// the public header"
  "tavik/api/receiver_profile.h|#include \"tavik/api/tavik.h\""
  "tavik/codec/codec.h|#include \"tavik/api/receiver_profile.h\""
  "tavik/ring/ring.h|#include <cstdint>"
  "tavik/backend/dev_ctx.h|#include \"tavik/codec/codec.h\""
  "tavik/api/sdr_api.cpp|#include \"tavik/backend/dev_ctx.h\""
  "tavik/codec/codec_test.cpp|#include \"tavik/backend/dev_ctx.h\""
  "tavik/codec/parse_fuzzer.cpp|#include \"tavik/backend/dev_ctx.h\""
  "tavik/ring/ring_bench.cpp|#include \"tavik/backend/dev_ctx.h\""
  "sim/receiver.cpp|#include \"tavik/api/receiver_profile.h\""
  "tools/main.cpp|#include \"../tavik/api/tavik.h\""
  "linux/consumer/consumer.c|#include <tavik/tavik.h>"
  "build/native/generated.cpp|#include \"tavik/backend/dev_ctx.h\""
  ".cache/scratch.cpp|#include \"tavik/backend/dev_ctx.h\""
)

set(cases
  "clean|||"
  "quoted from outside|sim/emulator.cpp|#include \"tavik/codec/codec.h\"|sim/emulator.cpp:3 includes tavik/codec/codec.h"
  "angled from outside|tools/list.cpp|#  include <tavik/backend/dev_ctx.h>|tools/list.cpp:3 includes tavik/backend/dev_ctx.h"
  "relative from outside|bench/ring.cpp|#include \"../tavik/ring/ring.h\"|bench/ring.cpp:3 includes tavik/ring/ring.h"
  "header outside|tests/support/log.h|#include \"tavik/codec/codec.h\"|tests/support/log.h:3 includes tavik/codec/codec.h"
  "C file outside|linux/probe.c|#include \"tavik/ring/ring.h\"|linux/probe.c:3 includes tavik/ring/ring.h"
  "C++ header outside|soapy/device.hpp|#include \"tavik/ring/ring.h\"|soapy/device.hpp:3 includes tavik/ring/ring.h"
  "a test outside the library|tests/soak_test.cpp|#include \"tavik/backend/dev_ctx.h\"|tests/soak_test.cpp:3 includes tavik/backend/dev_ctx.h"
  "a room above|tavik/codec/codec.cpp|#include \"tavik/backend/dev_ctx.h\"|tavik/codec/codec.cpp:3 (codec) includes tavik/backend/dev_ctx.h (backend)"
  "a room above, relative|tavik/ring/ring.cpp|#include \"../backend/dev_ctx.h\"|tavik/ring/ring.cpp:3 (ring) includes tavik/backend/dev_ctx.h (backend)"
  "in no room|tavik/stray.cpp|#include \"tavik/api/tavik.h\"|tavik/stray.cpp: in no room"
)

function(write_file tree entry)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 path)
  list(GET fields 1 line)
  file(WRITE ${tree}/${path} "// ${path}\n#include <cstddef>\n${line}\n")
endfunction()

set(failed "")
set(number 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 planted)
  list(GET fields 2 include)
  list(GET fields 3 expected)
  math(EXPR number "${number} + 1")
  set(tree ${WORK_DIR}/case${number})
  file(REMOVE_RECURSE ${tree})
  foreach(entry IN LISTS clean_tree)
    write_file(${tree} "${entry}")
  endforeach()
  if(planted)
    write_file(${tree} "${planted}|${include}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${tree} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expected STREQUAL "")
    if(NOT result EQUAL 0)
      string(APPEND failed "${name}: refused a clean tree\n${output}\n")
    endif()
  elseif(result EQUAL 0)
    string(APPEND failed "${name}: passed ${planted}\n${output}\n")
  else()
    string(FIND "${output}" "  ${expected}" at)
    if(at EQUAL -1)
      string(APPEND failed "${name}: did not say \"${expected}\"\n${output}\n")
    endif()
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "the rooms check is wrong on these trees:\n${failed}")
endif()
list(LENGTH cases count)
message(STATUS "the rooms check is right on ${count} trees")
