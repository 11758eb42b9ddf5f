# cmake -DROOT=<folder of modules> -P check_layers.cmake
#
# Fails when a file in a module includes a header of a module it may not
# depend on. The build refuses most such includes already (a module sees only
# the headers of what it links); this check also covers headers that no
# target compiles and names the rule that was broken.

cmake_minimum_required(VERSION 3.25)

# Each module and the modules below it that it may include.
set(allowed_common "")
set(allowed_mva common)
set(allowed_usb common)
set(allowed_proto common mva usb)
set(allowed_sim common usb)
set(allowed_lib_desktop common mva usb proto)
set(allowed_cli common mva usb proto sim lib_desktop)
set(allowed_shell common mva usb proto sim lib_desktop)
set(modules common mva usb proto sim lib_desktop cli shell)

if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}")
  message(FATAL_ERROR "check_layers: ROOT must name the folder of modules")
endif()

get_filename_component(ROOT "${ROOT}" ABSOLUTE)
set(broken 0)
set(checked 0)
file(GLOB module_dirs LIST_DIRECTORIES true RELATIVE "${ROOT}" "${ROOT}/*")
foreach(module IN LISTS module_dirs)
  if(NOT IS_DIRECTORY "${ROOT}/${module}")
    continue()
  endif()
  if(NOT module IN_LIST modules)
    message(SEND_ERROR "check_layers: ${module}/ is not a known module; give it its place in cmake/check_layers.cmake")
    math(EXPR broken "${broken} + 1")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/${module}/*.cpp" "${ROOT}/${module}/*.hpp" "${ROOT}/${module}/*.h")
  foreach(file IN LISTS files)
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS lines)
      string(REGEX MATCH "\"([a-z_]+)/[^\"]*\"" quoted "${line}")
      set(target "${CMAKE_MATCH_1}")
      if(target STREQUAL module OR NOT target IN_LIST modules)
        continue()
      endif()
      if(NOT target IN_LIST allowed_${module})
        list(JOIN allowed_${module} ", " below)
        message(SEND_ERROR "${file}: ${module} may not include ${quoted} (${module} builds on: ${below})")
        math(EXPR broken "${broken} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "check_layers: no source file under ${ROOT}")
endif()
if(broken GREATER 0)
  message(FATAL_ERROR "check_layers: ${broken} include(s) against the layering in ${checked} files")
endif()
message(STATUS "check_layers: ${checked} files, every include points down")
