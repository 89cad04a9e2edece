# Proves the include check: a small tree with an upward include, a library source that includes the
# test support (also from a folder merely named like a test folder, or named like one but below the
# library's top), a product source that includes
# the fake machine's seeding, an include of the other program's library, includes between the
# updater's fetching and installing (either way), host headers above the OS layer, a library's tests
# or tools including another library's tests and the shared test support including a library's
# tests, the shared test support including a library's tests, and another library or the shared test
# support including a library's internal header must fail it, naming each line; the same tree
# without them, whose tests, probes, holders, test builds, benchmarks, tools and fuzz targets include
# the test support, the seeding and their
# own library's tests and internal headers, whose seeding includes the OS layer's internal headers,
# whose fetching and installing include what they share and whose OS layer and tests include host
# headers, must pass. The loop check passes the clean tree, where a header
# and its source, and a facility and its internal header, include each other, and fails a planted
# loop of three files, naming the chain of includes.
#   cmake -DORV_SOURCE_DIR=<source tree> -DORV_SCRATCH_DIR=<folder> -P cmake/CheckLayersSelfTest.cmake

set(tree ${ORV_SCRATCH_DIR}/tree)
file(REMOVE_RECURSE ${tree})
file(WRITE ${tree}/foundation/Clean.cpp "#include \"foundation/Clean.h\"\n#include \"logging/LogTemplate.h\"\n")
file(WRITE ${tree}/foundation/tests/CleanTest.cpp "#include \"testing/LogCapture.h\"\n#include <vector>\n")
file(WRITE ${tree}/oslayer/fuzz/CleanFuzz.cpp "#include \"testing/fuzz/FuzzInput.h\"\n#include \"oslayer/Clean.h\"\n")
file(WRITE ${tree}/diagnostics/Clean.cpp "#include \"platform/Preferences.h\"\n#include \"logging/LogTemplate.h\"\n")
file(WRITE ${tree}/updater/fetch/Clean.cpp "#include \"updater/shared/UpdatableComponent.h\"\n")
file(WRITE ${tree}/updater/install/Clean.cpp "#include \"updater/shared/UpdatableComponent.h\"\n")
# Host includes are spelt through a variable, so that a search of the tree for them finds none here.
set(include "#include")
file(WRITE ${tree}/oslayer/Host.cpp "${include} <unistd.h>\n${include} <sys/stat.h>\n${include} <linux/fs.h>\n")
file(WRITE ${tree}/updater/app/tests/HostTest.cpp "${include} <fcntl.h>\n${include} <sys/mount.h>\n")
file(WRITE ${tree}/platform/Fine.cpp "#include <system_error>\n#include <cstdio>\n")
file(WRITE ${tree}/oslayer/seeds/ProcessSeeds.cpp "#include \"oslayer/seeds/ProcessSeeds.h\"\n#include \"oslayer/processes/Processes.h\"\n")
file(WRITE ${tree}/oslayer/tool/SeedCommands.cpp "#include \"oslayer/seeds/ProcessSeeds.h\"\n")
file(WRITE ${tree}/oslayer/tests/SeedTest.cpp "#include \"oslayer/seeds/RegistrySeeds.h\"\n")
file(WRITE ${tree}/updater/app/tool/Demo.cpp "#include \"oslayer/seeds/NetworkSeeds.h\"\n#include \"updater/app/Application.h\"\n")
file(WRITE ${tree}/updater/fetch/tests/OwnTest.cpp "#include \"updater/fetch/tests/FetchSupport.h\"\n#include \"testing/updater/Shared.h\"\n")
file(WRITE ${tree}/oslayer/holder/FileHolder.cpp "#include \"oslayer/tests/Generations.h\"\n")
file(WRITE ${tree}/foundation/probe/FoldersProbe.cpp "#include \"testing/LogCapture.h\"\n#include \"foundation/Clean.h\"\n")
file(WRITE ${tree}/updater/app/test-build/KillableMain.cpp
     "#include \"testing/PowerCutVolume.h\"\n#include \"updater/app/Application.h\"\n${include} <linux/fcntl.h>\n")
file(WRITE ${tree}/updater/fetch/bench/DownloadBench.cpp "#include \"testing/LoopbackServer.h\"\n${include} <fcntl.h>\n")
file(WRITE ${tree}/testing/updater/Shared.h "#include \"testing/LogCapture.h\"\n#include \"updater/shared/UpdatableComponent.h\"\n")
file(WRITE ${tree}/oslayer/seeds/FileSeeds.cpp "#include \"oslayer/files/FilesInternal.h\"\n")
file(WRITE ${tree}/online/HttpClient.cpp "#include \"online/HttpClientInternal.h\"\n")
file(WRITE ${tree}/online/tests/HttpClientTest.cpp "#include \"online/HttpClientInternal.h\"\n")

file(WRITE ${tree}/oslayer/files/Files.h "#include \"oslayer/files/FilesInternal.h\"\n")
file(WRITE ${tree}/oslayer/files/FilesInternal.h "#include \"oslayer/files/Files.h\"\n")
file(WRITE ${tree}/oslayer/files/Files.cpp "#include \"oslayer/files/Files.h\"\n#include \"oslayer/files/FilesInternal.h\"\n")
file(WRITE ${tree}/foundation/Clean.h "#include \"foundation/Text.h\"\n")
file(WRITE ${tree}/foundation/Text.cpp "#include \"foundation/Text.h\"\n#include \"oslayer/files/Files.h\"\n")

function(run_check expectFailure expectedLines)
  set(script CheckLayers)
  if(ARGC GREATER 2)
    set(script ${ARGV2})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DORV_SOURCE_DIR=${tree} -P ${ORV_SOURCE_DIR}/cmake/${script}.cmake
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
run_check(FALSE "" CheckIncludeLoops)

file(WRITE ${tree}/foundation/Upward.cpp "#include \"foundation/Clean.h\"\n  #  include \"diagnostics/LoggingSetup.h\"\n")
file(WRITE ${tree}/platform/UsesTestSupport.cpp "#include \"testing/LogCapture.h\"\n")
file(WRITE ${tree}/launcher/app/Crossing.cpp "#include \"updater/app/Application.h\"\n")
file(WRITE ${tree}/updater/app/Application.h "#pragma once\n")
file(WRITE ${tree}/storage/fuzzing/NotTestCode.cpp "#include \"testing/fuzz/FuzzInput.h\"\n")
file(WRITE ${tree}/updater/app/Durable.cpp "#include <cstdio>\n  #  include <unistd.h>\n${include} <fcntl.h>\n")
file(WRITE ${tree}/online/Sockets.cpp "${include} <sys/socket.h>\n${include} <linux/fs.h>\n")
file(WRITE ${tree}/platform/Seeding.cpp "#include \"oslayer/seeds/ProcessSeeds.h\"\n")
file(WRITE ${tree}/oslayer/Seeded.cpp "#include \"oslayer/processes/Processes.h\"\n#include \"oslayer/seeds/NetworkSeeds.h\"\n")
file(WRITE ${tree}/updater/app/SeededDemo.cpp "#include \"oslayer/seeds/UserSeeds.h\"\n")
file(WRITE ${tree}/updater/install/Fetching.cpp "#include \"updater/fetch/UpdateFileDownloader.h\"\n")
file(WRITE ${tree}/updater/fetch/Installing.cpp "#include \"updater/install/ComponentMover.h\"\n")
file(WRITE ${tree}/updater/install/tests/CrossTest.cpp "#include \"updater/shared/tests/MoverSupport.h\"\n")
file(WRITE ${tree}/launcher/app/bench/Bench.cpp "#include \"launcher/games/tests/StoreSupport.h\"\n")
file(WRITE ${tree}/launcher/games/stores/probe/DeepProbe.cpp "#include \"testing/LogCapture.h\"\n")
file(WRITE ${tree}/testing/Machine.h "#include \"testing/LogCapture.h\"\n#include \"foundation/tests/FileSupport.h\"\n")
file(WRITE ${tree}/launcher/games/Requests.cpp "#include \"online/HttpClientInternal.h\"\n")
file(WRITE ${tree}/launcher/games/tests/RequestsTest.cpp "#include \"online/HttpClientInternal.h\"\n")
file(WRITE ${tree}/testing/FakeFiles.h "#include \"oslayer/files/FilesInternal.h\"\n")
run_check(TRUE [[
foundation/Upward.cpp: foundation may not include diagnostics/LoggingSetup.h (library diagnostics);platform/UsesTestSupport.cpp: includes the test support: testing/LogCapture.h;storage/fuzzing/NotTestCode.cpp: includes the test support: testing/fuzz/FuzzInput.h;launcher/app/Crossing.cpp: launcher_app may not include updater/app/Application.h (library updater_app);updater/app/Durable.cpp: includes the host's <unistd.h> above the OS layer;updater/app/Durable.cpp: includes the host's <fcntl.h> above the OS layer;online/Sockets.cpp: includes the host's <sys/socket.h> above the OS layer;online/Sockets.cpp: includes the host's <linux/fs.h> above the OS layer;platform/Seeding.cpp: includes the test support: oslayer/seeds/ProcessSeeds.h;oslayer/Seeded.cpp: includes the test support: oslayer/seeds/NetworkSeeds.h;updater/app/SeededDemo.cpp: includes the test support: oslayer/seeds/UserSeeds.h;updater/install/Fetching.cpp: updater_install may not include updater/fetch/UpdateFileDownloader.h (library updater_fetch);updater/fetch/Installing.cpp: updater_fetch may not include updater/install/ComponentMover.h (library updater_install);updater/install/tests/CrossTest.cpp: includes another library's tests: updater/shared/tests/MoverSupport.h;launcher/app/bench/Bench.cpp: includes another library's tests: launcher/games/tests/StoreSupport.h;launcher/games/stores/probe/DeepProbe.cpp: includes the test support: testing/LogCapture.h;testing/Machine.h: the shared test support includes a library's tests: foundation/tests/FileSupport.h;launcher/games/Requests.cpp: includes another library's internals: online/HttpClientInternal.h;launcher/games/tests/RequestsTest.cpp: includes another library's internals: online/HttpClientInternal.h;testing/FakeFiles.h: the shared test support includes a library's internals: oslayer/files/FilesInternal.h]])

file(WRITE ${tree}/foundation/Text.h "#include \"foundation/Words.h\"\n")
file(WRITE ${tree}/foundation/Words.cpp "#include \"foundation/Words.h\"\n#include \"foundation/Clean.h\"\n")
run_check(TRUE [[
foundation/Clean.h includes foundation/Text.h, foundation/Text.h includes foundation/Words.h, foundation/Words.cpp includes foundation/Clean.h]]
          CheckIncludeLoops)
