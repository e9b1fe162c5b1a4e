# Warnings on for our own targets; call norva_warnings(<target>).
function(norva_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
    -Wno-sign-conversion -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wnull-dereference -Wimplicit-fallthrough)
endfunction()

# One static library per subsystem: norva_library(<name> SOURCES ... DEPS ...)
function(norva_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(norva_${name} STATIC ${ARG_SOURCES})
  target_include_directories(norva_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(norva_${name} PUBLIC ${ARG_DEPS})
  norva_warnings(norva_${name})
endfunction()
