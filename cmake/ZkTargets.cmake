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

# zk_test_program(<name> [GUI] SOURCES ... LINK ... [TIMEOUT s]
#                  [RUN_SERIAL regex] [SEPARATE regex] [LOCKS name=regex ...]
#                  [ENV name=value ...])
# One GoogleTest program per folder. Its cases are registered with CTest and
# labelled by their suite: suites whose name ends in "Integration" (real
# processes and peers, a CTest test per case) get "integration", those ending
# in "Gui" (offscreen widgets) get "gui", all others "unit" (both run a suite's
# cases in one process). Suites ending in "Child" hold the halves that tests
# run in a child process; CTest does not run them itself. RUN_SERIAL names
# cases that run with nothing beside them, SEPARATE unit cases long enough to
# keep a CTest test of their own (both Python regular expressions).
# GUI programs get a main() with a QApplication (zk_test_main_gui). A run
# starts the longest tests first from CTest's times of the tree's last run,
# which a new tree takes from tests/test-costs.txt (scripts/test). LOCKS gives the tests of the cases a regex
# matches a CTest resource lock of that name (one fixed port, say), so that
# no two of them run at once. ENV sets variables of the environment its tests
# run in.
function(zk_test_program name)
  cmake_parse_arguments(ARG "GUI" "TIMEOUT;RUN_SERIAL;SEPARATE" "SOURCES;LINK;LOCKS;ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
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
  # The program's CTest file is written from its own listing after each link
  # (and when the tree's settings change); see cmake/zk_gtest_tests.py for
  # how its cases become CTest tests and get their labels.
  set(tests "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake")
  set(settings "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.settings")
  file(CONFIGURE OUTPUT "${settings}"
    CONTENT "${ZK_TEST_EXCLUDE}\n${ZK_TEST_SEPARATE}\n${ZK_TEST_REALTIME}\n${ZK_INTEGRATION_CHUNK}\n")
  set(extra)
  set(separate "${ZK_TEST_SEPARATE}")
  if(ARG_SEPARATE)
    if(separate)
      set(separate "${separate}|${ARG_SEPARATE}")
    else()
      set(separate "${ARG_SEPARATE}")
    endif()
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND extra "--run-serial=${ARG_RUN_SERIAL}")
  endif()
  foreach(lock IN LISTS ARG_LOCKS)
    list(APPEND extra "--lock=${lock}")
  endforeach()
  foreach(variable IN LISTS ARG_ENV)
    list(APPEND extra --env "${variable}")
  endforeach()
  add_custom_command(OUTPUT "${tests}"
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/cmake/zk_gtest_tests.py"
      --program "$<TARGET_FILE:${name}>" --out "${tests}" --workdir "${CMAKE_CURRENT_BINARY_DIR}"
      --timeout ${ARG_TIMEOUT} --integration-chunk ${ZK_INTEGRATION_CHUNK} ${extra}
      --env QT_QPA_PLATFORM=offscreen --env TZ=UTC --env LC_ALL=C.UTF-8
      "--exclude=${ZK_TEST_EXCLUDE}" "--separate=${separate}" "--realtime=${ZK_TEST_REALTIME}"
    DEPENDS ${name} "${settings}" "${PROJECT_SOURCE_DIR}/cmake/zk_gtest_tests.py"
    COMMENT "Listing the tests of ${name}"
    VERBATIM)
  add_custom_target(${name}_ctest ALL DEPENDS "${tests}")
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include}" "if(EXISTS \"${tests}\")
  include(\"${tests}\")
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()
