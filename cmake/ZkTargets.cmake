# Helpers shared by every folder's CMakeLists.

# Warnings for our own code; errors in it are fixed, not silenced.
function(zk_warnings target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
endfunction()

# Under the sanitizers test code (test programs, their support libraries, the
# fuzz targets) is built unoptimised: it is mostly assertion macros, helpers
# and GoogleTest and Qt templates, which take twice as long to compile at -O1,
# and the code under test keeps its own optimisation.
function(zk_test_code target)
  if(ZK_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# zk_library(<name> [SOURCES files...] [LINK libs...])
# One static library per source folder. A folder without sources yet becomes an
# interface library so that the programs can link it already.
function(zk_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
    zk_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
  endif()
endfunction()

# zk_test_program(<name> [GUI] SOURCES ... LINK ... [TIMEOUT s] [COST n] [PROCESSORS n])
# One GoogleTest program per folder. Every test case is registered with CTest by
# name and labelled by its suite: suites whose name ends in "Integration" (real
# processes and peers) get "integration", those ending in "Gui" (offscreen
# widgets) get "gui", all others "unit". Suites ending in "Child" hold the
# halves that tests run in a child process; CTest does not run them itself.
# GUI programs get a main() with a QApplication (zk_test_main_gui). COST
# (seconds, roughly) starts a program's long tests first even where CTest has
# no times of an earlier run, as in a fresh clone, so they do not form the tail
# of a parallel run. PROCESSORS (default 1) is how many of the run's parallel
# slots each test takes: a test that runs a whole program beside its peers
# keeps more than one core busy.
function(zk_test_program name)
  cmake_parse_arguments(ARG "GUI" "TIMEOUT;COST;PROCESSORS" "SOURCES;LINK" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(cost)
  if(ARG_COST)
    set(cost COST ${ARG_COST})
  endif()
  if(ARG_PROCESSORS)
    list(APPEND cost PROCESSORS ${ARG_PROCESSORS})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_GUI)
    # Its objects come first, so the QCoreApplication main of zk_test_support
    # is never pulled from that archive.
    target_link_libraries(${name} PRIVATE zk_test_main_gui)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LINK} zk_test_support GTest::gtest GTest::gmock)
  zk_warnings(${name})
  zk_test_code(${name})
  set(env "QT_QPA_PLATFORM=offscreen;TZ=UTC;LC_ALL=C.UTF-8")
  # The program lists its tests once after each link (a listing per label
  # costs a sanitized start each); the suites' names then give the labels.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    TEST_FILTER "-*Child.*"
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${cost} ENVIRONMENT "${env}")
  set(labels "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels}" "foreach(test IN LISTS ${name}_TESTS)
  if(test MATCHES [[Integration\\.]])
    set_tests_properties(\"\${test}\" PROPERTIES LABELS integration)
  elseif(test MATCHES [[Gui\\.]])
    set_tests_properties(\"\${test}\" PROPERTIES LABELS gui)
  else()
    set_tests_properties(\"\${test}\" PROPERTIES LABELS unit)
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels}")
endfunction()
