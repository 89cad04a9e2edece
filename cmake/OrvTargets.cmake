# Helpers shared by the folders' CMakeLists.txt.
#
# Each folder is one static library made of the sources it holds; its tests/ subfolder is one
# GoogleTest executable whose cases are registered with ctest under the folder's label.
# Sources are picked up by glob (re-checked at build time), so adding a file needs no list edit.

include(${CMAKE_CURRENT_LIST_DIR}/LibraryOrder.cmake)
orv_read_library_order()

# Fails the configuration when the library <name> links, or its tests link, a library that is not
# below it in cmake/LibraryOrder.txt (or links the test support: testing, or a library of the family
# "tests", which the tests get through testing).
function(orv_check_links name)
  list(FIND ORV_LIBRARY_TARGETS ${name} own)
  if(own EQUAL -1)
    message(FATAL_ERROR "${name} is not listed in cmake/LibraryOrder.txt")
  endif()
  foreach(used IN LISTS ARGN)
    if(used STREQUAL "testing")
      message(FATAL_ERROR "${name} links the test support; only tests and test tools may")
    endif()
    list(FIND ORV_LIBRARY_TARGETS ${used} index)
    if(NOT index EQUAL -1)
      orv_library_is_test_support(${own} ownIsTestSupport)
      orv_library_is_test_support(${index} usedIsTestSupport)
      if(usedIsTestSupport AND NOT ownIsTestSupport)
        message(FATAL_ERROR "${name} links the test support ${used}; only tests and test tools may")
      endif()
      orv_library_may_use(${own} ${index} allowed)
      if(NOT allowed OR index EQUAL own)
        message(FATAL_ERROR "${name} links ${used}, which is not below it in cmake/LibraryOrder.txt")
      endif()
    endif()
  endforeach()
endfunction()

# orv_build_paths(<target> <NAME> <path> [<NAME> <path>...]): defines each NAME in the target's
# sources as the path (a file of the build or of the source tree; generator expressions allowed),
# found at run time by testing_support::buildTreePath (testing/BuildTree.h). Only the path relative
# to the build folder is compiled in: an absolute one would differ in every clone of the tree, and
# so would every unit of the target, for the compiler cache.
function(orv_build_paths target)
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "orv_build_paths(${target}): expected pairs of a name and a path")
  endif()
  set(definitions)
  while(pairs)
    list(POP_FRONT pairs name path)
    list(APPEND definitions
         "${name}=::testing_support::buildTreePath(\"$<PATH:RELATIVE_PATH,${path},${PROJECT_BINARY_DIR}>\")")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${definitions})
  orv_include_build_tree(${target})
endfunction()

# orv_include_build_tree(<target>): makes testing/BuildTree.h seen by each unit of the target, which
# the definitions of orv_build_paths need.
function(orv_include_build_tree target)
  get_target_property(done ${target} ORV_INCLUDES_BUILD_TREE)
  if(NOT done)
    target_compile_options(${target} PRIVATE "SHELL:-include ${PROJECT_SOURCE_DIR}/testing/BuildTree.h")
    set_target_properties(${target} PROPERTIES ORV_INCLUDES_BUILD_TREE ON)
  endif()
endfunction()

# Test programs are compiled without optimisation: their units are half of the build, and at -O2 the
# optimiser takes most of their time, while each runs for seconds; the libraries they test keep the
# build's optimisation. (Precompiled headers were measured too and dropped: a test program's
# precompiled header costs more than its units save at -O0.)
# orv_test_program(<target>): these settings, for a test program (not a tool or a probe, which run
# longer or are one unit each).
function(orv_test_program target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O0>)
  orv_include_build_tree(${target})
endfunction()

# orv_add_library(<name> [TOPICS <folder>...] PUBLIC <libs...> PRIVATE <libs...>): the library of the
# current folder, made of its top-level sources and those of each topic folder named (a subfolder
# that groups the sources of one topic, e.g. foundation/settings/; its headers are included as
# "foundation/settings/SettingsFiles.h"). Helper folders (tests/, probe/, ...) are never topics.
function(orv_add_library name)
  cmake_parse_arguments(ARG "" "" "TOPICS;PUBLIC;PRIVATE" ${ARGN})
  orv_check_links(${name} ${ARG_PUBLIC} ${ARG_PRIVATE})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(topic IN LISTS ARG_TOPICS)
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${topic})
      message(FATAL_ERROR "orv_add_library(${name}): no topic folder ${topic}/")
    endif()
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${topic}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${topic}/*.h)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
endfunction()

# orv_add_tests(<label> LIBRARIES <libs...> [SANITIZED <files...>]): builds tests/*.cpp of the
# current folder into <label>_tests and registers each case with ctest, labelled <label>. The label
# is the folder's library, whose tests may link it and the libraries below it.
# SANITIZED names the test files (in tests/) of the library's readers of outside input: they are
# built into a program of their own, <label>_sanitized_tests, whose cases carry the label "sanitize"
# too, so that the sanitized run (scripts/test --sanitize) builds and runs them and nothing else of
# the library's tests. (A library whose tests all read outside input has only the second program.)
function(orv_add_tests label)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;SANITIZED" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.h)
  if(NOT sources)
    return()
  endif()
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.h)
  set(sanitized)
  foreach(file IN LISTS ARG_SANITIZED)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/tests/${file})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "orv_add_tests(${label}): no test file tests/${file}")
    endif()
    list(APPEND sanitized ${path})
  endforeach()
  list(REMOVE_ITEM sources ${sanitized})
  set(others ${ARG_LIBRARIES})
  list(REMOVE_ITEM others ${label})
  orv_check_links(${label} ${others})
  set(programSources ${sources})
  list(FILTER programSources INCLUDE REGEX "\\.cpp$")
  if(programSources)
    orv_add_test_program(${label}_tests LABELS ${label} LIBRARIES ${ARG_LIBRARIES} SOURCES ${sources})
  endif()
  if(sanitized)
    orv_add_test_program(${label}_sanitized_tests LABELS ${label} sanitize LIBRARIES ${ARG_LIBRARIES}
                         SOURCES ${sanitized} ${headers})
    add_dependencies(orv_sanitized ${label}_sanitized_tests)
  endif()
endfunction()

# orv_test_programs(<label> <variable>): the test programs that orv_add_tests made for the label,
# for the settings a folder adds to each (the programs and paths its tests use).
function(orv_test_programs label variable)
  set(programs)
  foreach(program IN ITEMS ${label}_tests ${label}_sanitized_tests)
    if(TARGET ${program})
      list(APPEND programs ${program})
    endif()
  endforeach()
  set(${variable} ${programs} PARENT_SCOPE)
endfunction()

# orv_add_test_program(<target> LABELS <label> [<label>...] LIBRARIES <libs...> SOURCES <files...>
#                      [DISPLAY] [SERIAL | SERIAL_CASES <filter>]): a GoogleTest program, made as every
# test program of the tree is: unoptimised (orv_test_program), linked with the test support and
# GoogleTest (its main from its own sources, or else the shared one of testing/), with the orv-oslayer
# tool and the recorder built and their paths compiled in, and each case registered with ctest under
# the first label (and the further ones). DISPLAY runs the program, and so each case, under a
# virtual X server of its own (testing/run-with-display.sh); SERIAL runs every case alone, and
# SERIAL_CASES the cases that the GoogleTest filter names (their time is measured: tests beside them
# on the same cores would show their own load as the measured code's). The folder adds the paths and
# programs its cases use itself (orv_build_paths, add_dependencies).
function(orv_add_test_program target)
  cmake_parse_arguments(ARG "DISPLAY;SERIAL" "SERIAL_CASES" "LABELS;LIBRARIES;SOURCES" ${ARGN})
  if(NOT ARG_LABELS OR NOT ARG_SOURCES OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orv_add_test_program(${target}): expected LABELS and SOURCES, and nothing else")
  endif()
  add_executable(${target} ${ARG_SOURCES})
  orv_test_program(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} testing GTest::gtest GTest::gmock)
  # Exported symbols let stack traces name the executable's own functions.
  set_target_properties(${target} PROPERTIES AUTOMOC ON ENABLE_EXPORTS ON)
  if(ARG_DISPLAY)
    set_target_properties(${target} PROPERTIES
                          CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/testing/run-with-display.sh")
  endif()
  # Tests set up their machine with orv-oslayer, run as a separate process (testing/ToolRunner.h).
  if(TARGET orv-oslayer)
    add_dependencies(${target} orv-oslayer)
    orv_build_paths(${target} ORV_OSLAYER_TOOL $<TARGET_FILE:orv-oslayer>)
  endif()
  # End-to-end tests start the recorder program (testing/recorder/, testing/Recording.h). It is
  # defined in testing/, after most folders: the dependency and the path resolve at generate time.
  add_dependencies(${target} orv-recorder)
  orv_build_paths(${target} ORV_RECORDER $<TARGET_FILE:orv-recorder>)
  set(labels ${ARG_LABELS})
  list(POP_FRONT labels label)
  if(ARG_SERIAL_CASES)
    # Two discoveries of one program: the cases apart from the filter's, then the filter's, alone.
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      TEST_FILTER "-${ARG_SERIAL_CASES}"
      TEST_LIST ${target}_TESTS
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      TEST_FILTER "${ARG_SERIAL_CASES}"
      TEST_LIST ${target}_SERIAL_TESTS
      PROPERTIES LABELS ${label} RUN_SERIAL TRUE
      DISCOVERY_TIMEOUT 60)
  else()
    set(serial)
    if(ARG_SERIAL)
      set(serial RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${label} ${serial}
      DISCOVERY_TIMEOUT 60)
  endif()
  # Further labels: a list does not pass whole through the discovery script's properties, so a
  # script of ctest's own, run after the discovery's, gives them to the cases it found.
  if(labels)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${script}
         "foreach(list IN ITEMS ${target}_TESTS ${target}_SERIAL_TESTS)\n"
         "  if(\${list})\n"
         "    set_tests_properties(\${\${list}} PROPERTIES LABELS \"${label};${labels}\")\n"
         "  endif()\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# The programs read their trust store from resources/certificates.pem beside themselves; the build
# tree gets the system's authorities there.
set(ORV_TRUST_STORE_FILE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM certificate authorities placed beside the programs as resources/certificates.pem")

# orv_add_trust_store(<program target>): copies ORV_TRUST_STORE_FILE beside the program after each
# build of it.
function(orv_add_trust_store program)
  if(EXISTS "${ORV_TRUST_STORE_FILE}")
    add_custom_command(TARGET ${program} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${program}>/resources
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${ORV_TRUST_STORE_FILE}
              $<TARGET_FILE_DIR:${program}>/resources/certificates.pem)
  else()
    message(WARNING "ORV_TRUST_STORE_FILE: no file ${ORV_TRUST_STORE_FILE}; ${program} gets no trust store")
  endif()
endfunction()

# Fuzz targets. Each fuzz/<Name>.cpp of a library defines LLVMFuzzerTestOneInput for one reader of
# outside input; its seeds and finds live in fuzz/corpus/<Name>/. Every build gets a replay program
# replay_<Name> (testing/fuzz/ReplayMain.cpp calls the target once per corpus file) and the ctest
# case FuzzReplay.<Name>, labelled with the library. With ORV_FUZZ (a clang build whose flags carry
# -fsanitize=fuzzer-no-link, made by scripts/fuzz) each also gets fuzz/fuzz_<Name> in the build folder,
# linked with libFuzzer;
# only these programs get libFuzzer's main.
option(ORV_FUZZ "Build a libFuzzer program fuzz_<Name> for each fuzz target (clang only)" OFF)
# scripts/fuzz reads the targets and their corpus folders from here, one "<Name> <folder>" a line.
set(ORV_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
if(ORV_FUZZ)
  file(WRITE ${ORV_FUZZ_LIST} "")
endif()

# orv_add_fuzz_targets(<label> LIBRARIES <libs...>): the fuzz targets of the current folder, linked
# with the libraries, which must be the label's own library and ones below it. (A reader that would
# otherwise sit in a library pulling in far more, such as a browser, is a library of its own.)
function(orv_add_fuzz_targets label)
  cmake_parse_arguments(ARG "" "" "LIBRARIES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
  set(others ${ARG_LIBRARIES})
  list(REMOVE_ITEM others ${label})
  orv_check_links(${label} ${others})
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
    # The replay main is compiled once for every replay program.
    if(NOT TARGET orv_replay_main)
      add_library(orv_replay_main OBJECT ${PROJECT_SOURCE_DIR}/testing/fuzz/ReplayMain.cpp)
    endif()
    add_executable(replay_${name} ${source})
    target_link_libraries(replay_${name} PRIVATE orv_replay_main ${ARG_LIBRARIES})
    # The replay main asks whether the target defines its optional initialiser (a weak symbol):
    # that holds across units, not inside one.
    set_target_properties(replay_${name} PROPERTIES UNITY_BUILD OFF)
    add_test(NAME FuzzReplay.${name} COMMAND replay_${name} ${corpus})
    set_tests_properties(FuzzReplay.${name} PROPERTIES LABELS "${label};sanitize")
    add_dependencies(orv_sanitized replay_${name})
    if(ORV_FUZZ)
      add_executable(fuzz_${name} ${source})
      target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBRARIES})
      target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
      set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      file(APPEND ${ORV_FUZZ_LIST} "${name} ${corpus}\n")
    endif()
  endforeach()
endfunction()
