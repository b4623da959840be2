# Compiles each header of include/qel/ and libsrc/libvexo/libvexo.h as the only include of a
# translation unit (syntax only) and lists every header that fails with the compiler and its
# first diagnostics.
#   cmake -DCXX=<c++ compiler> -DCC=<c compiler> -DSOURCE_DIR=<top> -DWORK_DIR=<scratch>
#         [-DINCLUDE_DIRS=<dirs>] [-DSHARD=<i> -DSHARDS=<n>] -P compile_headers.cmake
# With SHARDS, only every n-th compilation from the i-th on is run.
set(flags -fsyntax-only -Wall -Wextra -Werror -I${SOURCE_DIR}/include -I${SOURCE_DIR}/libsrc/libvexo)
foreach(dir ${INCLUDE_DIRS})
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK_DIR})

file(GLOB headers RELATIVE ${SOURCE_DIR}/include ${SOURCE_DIR}/include/qel/*.h)
set(units)
foreach(h ${headers})
  list(APPEND units "cxx|${h}")
endforeach()
list(APPEND units "cxx|libvexo.h" "c|libvexo.h")

if(NOT SHARDS)
  set(SHARDS 1)
  set(SHARD 0)
endif()

set(failed 0)
set(count 0)
set(index -1)
foreach(unit ${units})
  math(EXPR index "${index} + 1")
  math(EXPR mine "${index} % ${SHARDS}")
  if(NOT mine EQUAL SHARD)
    continue()
  endif()
  string(REPLACE "|" ";" parts "${unit}")
  list(GET parts 0 lang)
  list(GET parts 1 h)
  string(MAKE_C_IDENTIFIER "${lang}_${h}" stem)
  # An include from a separate file, not the header itself as the unit: a header compiled as
  # the main file warns about its own "#pragma once".
  if(lang STREQUAL c)
    set(compiler ${CC})
    set(src ${WORK_DIR}/${stem}.c)
    set(std -std=c11 -Wpedantic)
  else()
    set(compiler ${CXX})
    set(src ${WORK_DIR}/${stem}.cpp)
    set(std -std=c++17)
  endif()
  file(WRITE ${src} "#include \"${h}\"\n")
  execute_process(COMMAND ${compiler} ${std} ${flags} ${src}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  math(EXPR count "${count} + 1")
  if(NOT rc STREQUAL "0")
    math(EXPR failed "${failed} + 1")
    string(SUBSTRING "${out}" 0 1500 first)
    message("FAILED: ${h} with ${compiler} (${lang}):\n${first}")
  endif()
endforeach()
if(failed GREATER 0)
  message(FATAL_ERROR "${failed} of ${count} header compilations failed with ${CXX} / ${CC}")
endif()
message("${count} header compilations clean with ${CXX} / ${CC}")
