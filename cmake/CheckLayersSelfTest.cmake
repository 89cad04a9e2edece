# Proves the include check: a small tree with an upward include, a library source that includes the
# test support (also from a folder merely named like a test folder) and an include of the other
# program's library must fail it, naming each line; the same tree without them, whose tests and
# fuzz targets include the test support, must pass.
#   cmake -DORV_SOURCE_DIR=<source tree> -DORV_SCRATCH_DIR=<folder> -P cmake/CheckLayersSelfTest.cmake

set(tree ${ORV_SCRATCH_DIR}/tree)
file(REMOVE_RECURSE ${tree})
file(WRITE ${tree}/foundation/Clean.cpp "#include \"foundation/Clean.h\"\n#include \"logging/LogTemplate.h\"\n")
file(WRITE ${tree}/foundation/tests/CleanTest.cpp "#include \"testing/LogCapture.h\"\n#include <vector>\n")
file(WRITE ${tree}/oslayer/fuzz/CleanFuzz.cpp "#include \"testing/fuzz/FuzzInput.h\"\n#include \"oslayer/Clean.h\"\n")
file(WRITE ${tree}/diagnostics/Clean.cpp "#include \"platform/Preferences.h\"\n#include \"logging/LogTemplate.h\"\n")

function(run_check expectFailure expectedLines)
  execute_process(COMMAND ${CMAKE_COMMAND} -DORV_SOURCE_DIR=${tree} -P ${ORV_SOURCE_DIR}/cmake/CheckLayers.cmake
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expectFailure AND result EQUAL 0)
    message(FATAL_ERROR "The check passed a tree with planted upward includes:\n${out}${err}")
  endif()
  if(NOT expectFailure AND NOT result EQUAL 0)
    message(FATAL_ERROR "The check failed a clean tree:\n${out}${err}")
  endif()
  foreach(expected IN LISTS expectedLines)
    string(FIND "${err}" "${expected}" position)
    if(position EQUAL -1)
      message(FATAL_ERROR "The check did not name '${expected}':\n${err}")
    endif()
  endforeach()
endfunction()

run_check(FALSE "")

file(WRITE ${tree}/foundation/Upward.cpp "#include \"foundation/Clean.h\"\n  #  include \"diagnostics/LoggingSetup.h\"\n")
file(WRITE ${tree}/platform/UsesTestSupport.cpp "#include \"testing/LogCapture.h\"\n")
file(WRITE ${tree}/launcher/app/Crossing.cpp "#include \"updater/app/Application.h\"\n")
file(WRITE ${tree}/updater/app/Application.h "#pragma once\n")
file(WRITE ${tree}/storage/fuzzing/NotTestCode.cpp "#include \"testing/fuzz/FuzzInput.h\"\n")
run_check(TRUE [[
foundation/Upward.cpp: foundation may not include diagnostics/LoggingSetup.h (library diagnostics);platform/UsesTestSupport.cpp: includes the test support: testing/LogCapture.h;storage/fuzzing/NotTestCode.cpp: includes the test support: testing/fuzz/FuzzInput.h;launcher/app/Crossing.cpp: launcher_app may not include updater/app/Application.h (library updater_app)]])
