# Checks that no source or header includes a library above its own (cmake/LibraryOrder.txt).
#   cmake -DORV_SOURCE_DIR=<tree> -P cmake/CheckLayers.cmake
# A file belongs to the library of the longest listed folder that holds it. Its includes of the
# form "folder/Header.h" must name its own library, one below it, and not a library of the other
# program. Only test code may include the test support: the files under a library's helper folders
# (tests/, probe/, holder/, test-build/, bench/, tool/ and fuzz/, each directly under the library;
# the README's Layout says what each holds). They may include testing/, and the libraries of the
# family "tests" (the fake machine's seeding, oslayer/seeds/), from any library. What
# the tests of several libraries share lives in testing/: no file includes another library's tests/
# folder, and testing/ includes no library's tests/ folder. Above the OS and Steam
# layers, product code includes no header of the host (<unistd.h>, <fcntl.h>, <sys/...>,
# <linux/...>): the layers are the only door to it, so that what runs here is what runs on Windows.
# A facility's "<Facility>Internal.h" is for its own library only (its tests and tools included):
# no other library and no shared test support includes it; the one exception is the fake machine's
# seeding, which reaches the OS layer's internals to seed them.
# Fails, naming every offending line.

include(${CMAKE_CURRENT_LIST_DIR}/LibraryOrder.cmake)
orv_read_library_order()

if(NOT ORV_SOURCE_DIR)
  message(FATAL_ERROR "Set ORV_SOURCE_DIR to the tree to check")
endif()

# The index of the library whose folder is the longest prefix of the path, or -1.
function(orv_owning_library path result)
  set(best -1)
  set(bestLength 0)
  set(index 0)
  foreach(folder IN LISTS ORV_LIBRARY_FOLDERS)
    string(LENGTH "${folder}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL "${folder}/" AND length GREATER bestLength)
      set(best ${index})
      set(bestLength ${length})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${result} ${best} PARENT_SCOPE)
endfunction()

orv_library_files(${ORV_SOURCE_DIR} files h cpp in)

set(violations)
foreach(file IN LISTS files)
  orv_owning_library("${file}" own)
  if(own EQUAL -1)
    continue()
  endif()
  list(GET ORV_LIBRARY_FOLDERS ${own} ownFolder)
  string(LENGTH "${ownFolder}/" ownLength)
  string(SUBSTRING "${file}" ${ownLength} -1 inner)
  set(testCode FALSE)
  if(inner MATCHES "^(tests|probe|holder|test-build|bench|tool|fuzz)/")
    set(testCode TRUE)
  endif()
  list(GET ORV_LIBRARY_TARGETS ${own} ownTarget)
  if(NOT testCode AND NOT ownTarget STREQUAL "oslayer" AND NOT ownTarget STREQUAL "steamlayer")
    file(STRINGS ${ORV_SOURCE_DIR}/${file} hostIncludes
         REGEX "^[ \t]*#[ \t]*include[ \t]*<(unistd\\.h|fcntl\\.h|sys/|linux/)")
    foreach(line IN LISTS hostIncludes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*" "\\1" included "${line}")
      list(APPEND violations "${file}: includes the host's <${included}> above the OS layer")
    endforeach()
  endif()
  file(STRINGS ${ORV_SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
    if(included MATCHES "^testing/")
      if(NOT testCode)
        list(APPEND violations "${file}: includes the test support: ${included}")
      endif()
      continue()
    endif()
    orv_owning_library("${included}" used)
    if(used EQUAL -1)
      continue()
    endif()
    if(NOT used EQUAL own AND included MATCHES "(^|/)tests/")
      list(APPEND violations "${file}: includes another library's tests: ${included}")
      continue()
    endif()
    if(NOT used EQUAL own AND included MATCHES "Internal\\.h$")
      list(GET ORV_LIBRARY_TARGETS ${own} ownName)
      list(GET ORV_LIBRARY_TARGETS ${used} usedName)
      if(NOT (ownName STREQUAL "oslayer_seeds" AND usedName STREQUAL "oslayer"))
        list(APPEND violations "${file}: includes another library's internals: ${included}")
        continue()
      endif()
    endif()
    orv_library_is_test_support(${used} usedIsTestSupport)
    orv_library_is_test_support(${own} ownIsTestSupport)
    if(usedIsTestSupport AND NOT ownIsTestSupport)
      if(NOT testCode)
        list(APPEND violations "${file}: includes the test support: ${included}")
      endif()
      continue()
    endif()
    orv_library_may_use(${own} ${used} allowed)
    if(NOT allowed)
      list(GET ORV_LIBRARY_TARGETS ${own} ownName)
      list(GET ORV_LIBRARY_TARGETS ${used} usedName)
      list(APPEND violations "${file}: ${ownName} may not include ${included} (library ${usedName})")
    endif()
  endforeach()
endforeach()

# The shared test support stands apart from every library's own tests.
file(GLOB_RECURSE testingFiles RELATIVE ${ORV_SOURCE_DIR}
     ${ORV_SOURCE_DIR}/testing/*.h ${ORV_SOURCE_DIR}/testing/*.cpp ${ORV_SOURCE_DIR}/testing/*.c)
foreach(file IN LISTS testingFiles)
  file(STRINGS ${ORV_SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
    orv_owning_library("${included}" used)
    if(NOT used EQUAL -1 AND included MATCHES "(^|/)tests/")
      list(APPEND violations "${file}: the shared test support includes a library's tests: ${included}")
    elseif(NOT used EQUAL -1 AND included MATCHES "Internal\\.h$")
      list(APPEND violations "${file}: the shared test support includes a library's internals: ${included}")
    endif()
  endforeach()
endforeach()
list(APPEND files ${testingFiles})

list(LENGTH files fileCount)
if(violations)
  list(LENGTH violations count)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "${count} include(s) against the library order of cmake/LibraryOrder.txt:\n  ${text}")
endif()
message(STATUS "Checked the includes of ${fileCount} files against the library order")
