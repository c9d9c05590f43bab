# One static library per source folder. Sources are every .cpp of the folder, so adding a class
# means adding its Name.h / Name.cpp pair and nothing else. A folder without sources yet gives a
# header-only (interface) library.
function(zoz_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS})
  endif()
endfunction()

# One test executable per subsystem, labelled with the subsystem's name so that
# `ctest -L <subsystem>` runs one room.
function(zoz_add_test_suite subsystem)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _sources)
    return()
  endif()
  set(_exe ${subsystem}_tests)
  add_executable(${_exe} ${_sources})
  target_link_libraries(${_exe} PRIVATE ${ARG_DEPENDS} zoz_test_support GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${_exe}
    PROPERTIES LABELS ${subsystem} TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
endfunction()
