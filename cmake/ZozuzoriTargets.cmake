# Unity builds: a folder's sources compiled in one file, which parses the shared headers (the
# standard library, fmt, Boost, the test framework) once instead of once per source. That halves a
# build from nothing; but a combined file names its parts by absolute path, so a compiler cache
# cannot find it again from a checkout in another folder. Names private to a source therefore
# differ from those of the other sources of its folder; a source that cannot be combined is
# compiled alone (NOT_UNITY in its folder's list). One file per folder, rather than batches of four
# or eight with twice as many sources alone, took a fifth less processor time for a cold plain
# build (591 s against 747 s).
function(zoz_unity target batch)
  if(NOT ZOZ_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  foreach(_alone ${ARGN})
    set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/${_alone} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# One static library per source folder. Sources are every .cpp of the folder, so adding a class
# means adding its Name.h / Name.cpp pair and nothing else. A folder without sources yet gives a
# header-only (interface) library.
function(zoz_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;NOT_UNITY" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
    zoz_unity(${name} 0 ${ARG_NOT_UNITY})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
  endif()
endfunction()

# A test program: linked with the test framework and, where the build asks for it, compiled with
# the framework's headers precompiled once for the whole build (tests/support holds that header).
# Every test program is a part of the target `zoz_test_programs` (tests/CMakeLists.txt).
function(zoz_test_program target)
  set_property(GLOBAL APPEND PROPERTY ZOZ_TEST_PROGRAMS ${target})
  target_link_libraries(${target} PRIVATE zoz_test_support GTest::gtest_main GTest::gmock)
  if(ZOZ_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM zoz_test_support)
  endif()
endfunction()

# One test executable per subsystem, labelled with the subsystem's name so that
# `ctest -L <subsystem>` runs one room.
# COSTS names the folder's long tests, each followed by its seconds in the slowest build (about):
# ctest starts tests in order of cost, so that a long test does not start last and run on alone
# after the others have finished. Later runs in the same build folder order by the times ctest
# recorded instead.
# SINGLE_THREADED names, as regular expressions, the folder's long tests that run on one thread
# only (signal measurements over long streams): they get the label `single-threaded`, which the
# ThreadSanitizer run leaves out, as it has nothing to check in them and runs them many times slower.
# OWN_PROCESS names, as test framework filter patterns, the folder's tests that need a process of
# their own under the sanitizers, where the others share a few (see below).
# AS_SHIPPED names sources whose tests must run the code under test as the program runs it: the
# test code's own flags (ZOZ_TEST_CODE_FLAGS, tests/CMakeLists.txt) leave out optimisation in the
# plain build, and the code under test that the headers define (inline functions, templates) is
# compiled into each test program with them. These sources make a program of their own,
# `<folder>_shipped_tests`, compiled with the build's flags alone; each of its tests is a process of
# its own.
function(zoz_add_test_suite subsystem)
  cmake_parse_arguments(ARG "" "" "DEPENDS;JACK_SOURCES;NOT_UNITY;EXCLUDE;COSTS;SINGLE_THREADED;OWN_PROCESS;AS_SHIPPED"
    ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(_excluded ${ARG_EXCLUDE} ${ARG_AS_SHIPPED})
    list(REMOVE_ITEM _sources ${CMAKE_CURRENT_SOURCE_DIR}/${_excluded})
  endforeach()
  # Tests that play through a JACK server (files named *JackTest.cpp) get a program of their own:
  # each of its tests starts a server of its own (tests/support/JackServer.h), which takes one of
  # the places of the machine's registry of JACK servers (resource `jack`, which scripts/test.sh
  # counts out to ctest).
  file(GLOB _jack_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*JackTest.cpp)
  if(_jack_sources)
    list(REMOVE_ITEM _sources ${_jack_sources})
  endif()
  if(NOT _sources)
    return()
  endif()
  set(_exe ${subsystem}_tests)
  add_executable(${_exe} ${_sources})
  target_link_libraries(${_exe} PRIVATE ${ARG_DEPENDS})
  zoz_test_program(${_exe})
  zoz_unity(${_exe} 0 ${ARG_NOT_UNITY})
  # Tests are named as the test framework names them, without the parameter values it would
  # append, so that COSTS can name them.
  if(ZOZ_SANITIZE MATCHES "address|thread")
    zoz_shard_tests(${subsystem} ${_exe} "${ARG_COSTS}" "${ARG_SINGLE_THREADED}" "${ARG_OWN_PROCESS}")
  else()
    gtest_discover_tests(${_exe}
      PROPERTIES LABELS ${subsystem} TIMEOUT 300
      DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  endif()
  if(_jack_sources)
    set(_jack_exe ${subsystem}_jack_tests)
    add_executable(${_jack_exe} ${_jack_sources})
    target_sources(${_jack_exe} PRIVATE ${ARG_JACK_SOURCES})
    target_link_libraries(${_jack_exe} PRIVATE ${ARG_DEPENDS})
    zoz_test_program(${_jack_exe})
    zoz_unity(${_jack_exe} 0)
    # They open PortAudio's JACK client in the test process, always named "PortAudio". JACK binds
    # a client's notification socket at a path made of its name and the user's id, not the
    # server's, so two of them opening at the same moment on two servers refuse one ("NotifyAddClient
    # new_client fails name = PortAudio"): they run one at a time (lock `jack-client`).
    gtest_discover_tests(${_jack_exe}
      PROPERTIES LABELS ${subsystem} TIMEOUT 300 RESOURCE_GROUPS jack:1 RESOURCE_LOCK jack-client
      DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
    # Built with the folder's tests, so that building `<folder>_tests` builds every test of it.
    add_dependencies(${_exe} ${_jack_exe})
  endif()
  set(_programs ${_exe})
  if(ARG_AS_SHIPPED)
    set(_shipped_exe ${subsystem}_shipped_tests)
    list(TRANSFORM ARG_AS_SHIPPED PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE _shipped_sources)
    add_executable(${_shipped_exe} ${_shipped_sources})
    target_link_libraries(${_shipped_exe} PRIVATE ${ARG_DEPENDS} zoz_test_support GTest::gtest_main GTest::gmock)
    set_property(GLOBAL APPEND PROPERTY ZOZ_TEST_PROGRAMS ${_shipped_exe})
    # The directory's options without the test code's flags (nor its precompiled header, made with them).
    get_target_property(_options ${_shipped_exe} COMPILE_OPTIONS)
    if(_options AND _zoz_test_code_flags)
      list(REMOVE_ITEM _options ${_zoz_test_code_flags})
      set_property(TARGET ${_shipped_exe} PROPERTY COMPILE_OPTIONS ${_options})
    endif()
    gtest_discover_tests(${_shipped_exe}
      PROPERTIES LABELS ${subsystem} TIMEOUT 300
      DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
    add_dependencies(${_exe} ${_shipped_exe})
    list(APPEND _programs ${_shipped_exe})
  endif()
  if(ARG_COSTS)
    zoz_test_schedule(${subsystem}_costs COSTS ${ARG_COSTS})
  endif()
  if(ARG_SINGLE_THREADED)
    string(JOIN "|" _pattern ${ARG_SINGLE_THREADED})
    list(TRANSFORM _programs APPEND _TESTS OUTPUT_VARIABLE _lists)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${subsystem}_single_threaded.cmake
      "foreach(_test IN LISTS ${_lists})\n"
      "  if(_test MATCHES [==[^(${_pattern})]==])\n"
      "    set_tests_properties(\"\${_test}\" PROPERTIES LABELS [==[${subsystem};single-threaded]==])\n"
      "  endif()\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
      ${CMAKE_CURRENT_BINARY_DIR}/${subsystem}_single_threaded.cmake)
  endif()
endfunction()

# Under the sanitizers a test process costs a tenth to a fifth of a second before and after its
# test (the instrumented start-up, and under AddressSanitizer the leak check at exit), as much as
# many a test itself. So there the
# tests of a folder's program share ZOZ_TEST_SHARDS processes, which the test framework shares
# them out to (every n-th test to the same one; a failure names the test in the output). A test
# keeps a process of its own where it is long (COSTS: it starts first, and its time shows),
# left out of the ThreadSanitizer run (SINGLE_THREADED, given as plain name prefixes), holds a lock
# or needs a fresh process (OWN_PROCESS).
set(ZOZ_TEST_SHARDS 4 CACHE STRING "Processes that share a test program's tests under the sanitizers")
function(zoz_shard_tests subsystem exe costs single_threaded own_process)
  set(_alone ${own_process})
  while(costs)
    list(POP_FRONT costs _test _seconds)
    list(APPEND _alone ${_test})
  endwhile()
  foreach(_prefix ${single_threaded})
    string(REPLACE "\\." "." _glob "${_prefix}")
    if(_glob MATCHES "[\\^$|()+?*{}]" OR _glob MATCHES "\\[")
      message(FATAL_ERROR "SINGLE_THREADED ${_prefix}: a plain name prefix only, which also names the tests to the test framework")
    endif()
    list(APPEND _alone "${_glob}*")
  endforeach()
  set(_rest "")
  if(_alone)
    string(JOIN ":" _filter ${_alone})
    gtest_discover_tests(${exe} TEST_FILTER "${_filter}"
      PROPERTIES LABELS ${subsystem} TIMEOUT 300
      DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
    set(_rest "--gtest_filter=-${_filter}")
  endif()
  foreach(_index RANGE 1 ${ZOZ_TEST_SHARDS})
    math(EXPR _shard "${_index} - 1")
    set(_name "${exe}-shard-${_index}-of-${ZOZ_TEST_SHARDS}")
    add_test(NAME ${_name} COMMAND ${exe} ${_rest})
    # A bound for a hang, as for a test alone, times the tests that share the process.
    set_tests_properties(${_name} PROPERTIES LABELS ${subsystem} TIMEOUT 1200 COST 10
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ZOZ_TEST_SHARDS};GTEST_SHARD_INDEX=${_shard}")
  endforeach()
endfunction()

# CTest costs and locks for tests found by gtest_discover_tests, in a file `<name>_schedule.cmake`
# of the folder: COSTS names tests, each followed by its seconds; every test of the test programs
# PROGRAMS costs at least FLOOR, holds the locks LOCKS and takes the resource groups GROUPS (for
# a chain of tests that hold a lock one after the other and should all start before the
# free-running ones; a list of locks does not pass through gtest_discover_tests's PROPERTIES).
# REALTIME names, as regular expressions, those of them whose claims depend on real time: they
# hold the lock `realtime` too. MATCHING, as regular expressions, narrows all this to the tests of
# PROGRAMS it names (every test of them without it). The tests exist only once discovered, when ctest reads the
# discovery's files: a file read after those sets the properties (a name no test has is passed
# over).
function(zoz_test_schedule name)
  cmake_parse_arguments(ARG "" "FLOOR;GROUPS" "PROGRAMS;LOCKS;COSTS;REALTIME;MATCHING" ${ARGN})
  set(_properties "")
  if(ARG_FLOOR)
    string(APPEND _properties " COST ${ARG_FLOOR}")
  endif()
  if(ARG_GROUPS)
    string(APPEND _properties " RESOURCE_GROUPS \"${ARG_GROUPS}\"")
  endif()
  string(JOIN "|" _realtime ${ARG_REALTIME})
  string(JOIN "|" _matching ${ARG_MATCHING})
  set(_schedule "")
  foreach(_program ${ARG_PROGRAMS})
    string(APPEND _schedule "foreach(_test IN LISTS ${_program}_TESTS)\n")
    if(ARG_MATCHING)
      string(APPEND _schedule "  if(NOT _test MATCHES [==[^(${_matching})]==])\n    continue()\n  endif()\n")
    endif()
    string(APPEND _schedule "  set(_locks \"${ARG_LOCKS}\")\n")
    if(ARG_REALTIME)
      string(APPEND _schedule "  if(_test MATCHES [==[^(${_realtime})]==])\n    list(APPEND _locks realtime)\n  endif()\n")
    endif()
    if(_properties)
      string(APPEND _schedule "  set_tests_properties(\"\${_test}\" PROPERTIES${_properties})\n")
    endif()
    string(APPEND _schedule
      "  if(_locks)\n    set_tests_properties(\"\${_test}\" PROPERTIES RESOURCE_LOCK \"\${_locks}\")\n  endif()\n"
      "endforeach()\n")
  endforeach()
  while(ARG_COSTS)
    list(POP_FRONT ARG_COSTS _test _seconds)
    string(APPEND _schedule "set_tests_properties([==[${_test}]==] PROPERTIES COST ${_seconds})\n")
  endwhile()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_schedule.cmake "${_schedule}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_schedule.cmake)
endfunction()
