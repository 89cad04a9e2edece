# Fails when a unit of the build is compiled with a definition that holds the absolute path of the
# build folder or of the source tree: such a unit differs in every clone of the tree, so a clone in
# another folder cannot build it from the compiler cache (ccache makes the include paths and the
# source's own path relative, not the values of definitions). Paths that units need are found at
# run time (orv_build_paths in cmake/OrvTargets.cmake).
#   cmake -DORV_SOURCE_DIR=<source tree> -DORV_BUILD_DIR=<build folder> -P cmake/CheckRelocatable.cmake

file(STRINGS ${ORV_BUILD_DIR}/compile_commands.json commands REGEX "\"command\":")
list(LENGTH commands count)
if(count EQUAL 0)
  message(FATAL_ERROR "No compile commands in ${ORV_BUILD_DIR}/compile_commands.json")
endif()
set(failures "")
foreach(command IN LISTS commands)
  # Each "-D<name>=<value>" up to the next space that is not escaped.
  string(REGEX MATCHALL "-D[A-Za-z_][A-Za-z0-9_]*=([^ \\\\]|\\\\.)*" definitions "${command}")
  foreach(definition IN LISTS definitions)
    # The build folder usually lies inside the source tree: the source tree's path covers both.
    string(FIND "${definition}" "${ORV_SOURCE_DIR}" inSource)
    string(FIND "${definition}" "${ORV_BUILD_DIR}" inBuild)
    if(NOT inSource EQUAL -1 OR NOT inBuild EQUAL -1)
      string(REGEX MATCH "-o [^ ]+" unit "${command}")
      string(APPEND failures "  ${unit}: ${definition}\n")
    endif()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "Units compiled with an absolute path of this tree in a definition:\n${failures}")
endif()
message(STATUS "No definition of the ${count} units holds an absolute path of the tree")
