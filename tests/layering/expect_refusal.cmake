# cmake -DCHECK=<check_layers.cmake> -DROOT=<fixture tree> -P expect_refusal.cmake
#
# Passes only when the layering check fails on the fixture with exactly the
# refusal it must give: the one backward include, named with its rule, and the
# count. Any other outcome (a pass, another error, a changed text) fails.

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${ROOT} -P ${CHECK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# CMake wraps a message's lines; join them before comparing.
string(REGEX REPLACE "[ \t\r\n]+" " " said "${out} ${err}")

set(want
    "usb/link.cpp: usb may not include \"proto/session.hpp\" (usb builds on: common)"
    "check_layers: 1 include(s) against the layering in 2 files")
set(missing "")
foreach(text IN LISTS want)
  string(FIND "${said}" "${text}" at)
  if(at EQUAL -1)
    list(APPEND missing "${text}")
  endif()
endforeach()

if(rc EQUAL 0 OR missing)
  message(FATAL_ERROR "the layering check did not refuse the backward include as it must (exit ${rc}); "
                      "missing: ${missing}\n--- its output ---\n${out}${err}")
endif()
message(STATUS "refused as expected: ${said}")
