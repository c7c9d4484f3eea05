# The device library's rooms, lowest first: a file includes only from its
# own room and the ones below it. The public header and the receiver's
# profile (tavik/api/tavik.h, receiver_profile.h) are the interface every
# room speaks, below them all; the rest of tavik/api/ (tavik_init and the
# table) sits on top.
#   cmake -DSOURCE_DIR=<the project> -P check_rooms.cmake
cmake_minimum_required(VERSION 3.20)
set(rooms interface base codec ring transport backend api)
set(interface_files tavik/api/tavik.h tavik/api/receiver_profile.h)

function(room_of file out)
  if(file IN_LIST interface_files)
    set(${out} interface PARENT_SCOPE)
  elseif(file MATCHES "^tavik/([a-z_]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/tavik/*.h ${SOURCE_DIR}/tavik/*.cpp)
set(wrong "")
foreach(file IN LISTS files)
  if(file MATCHES "_test\\.cpp$")
    continue()  # a test may reach up to build its fixture
  endif()
  room_of(${file} from)
  list(FIND rooms ${from} from_rank)
  if(from_rank EQUAL -1)
    string(APPEND wrong "  ${file}: in no room (${rooms})\n")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"tavik/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*\"(tavik/[^\"]+)\".*" "\\1" included "${line}")
    room_of(${included} to)
    list(FIND rooms ${to} to_rank)
    if(to_rank GREATER from_rank)
      string(APPEND wrong "  ${file} (${from}) includes ${included} (${to}), a room above it\n")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "includes that run up the rooms ${rooms}:\n${wrong}")
endif()
list(LENGTH files count)
message(STATUS "${count} files, every include within its room or below")
