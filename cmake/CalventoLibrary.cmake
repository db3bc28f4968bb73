# One static library per source folder; every .cpp/.c below the folder belongs to it, except
# below the subfolders named by EXCLUDE (small programs of their own).
function(calvento_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(folder IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${folder}/")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # Header-only until its first source file lands.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# One test executable per library: every *Tests.cpp below the folder.
# THREADS "<gtest filter>" names the tests whose code runs threads. The ThreadSanitizer
# build (CALVENTO_TSAN) builds such executables through the target
# calvento_threaded_tests and lists only those tests, with the label "threads".
function(calvento_test name)
  cmake_parse_arguments(ARG "" "THREADS" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  # Test code builds at -O0: it halves the compile time of a test file under the
  # sanitizers, and the libraries under test keep their own optimisation.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  target_compile_definitions(${name} PRIVATE
    CALVENTO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CALVENTO_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    CALVENTO_PEER_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures/peer")
  set(discovery PROPERTIES
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0")
  if(ARG_THREADS AND CALVENTO_TSAN)
    list(APPEND discovery LABELS threads TEST_FILTER "${ARG_THREADS}")
    add_dependencies(calvento_threaded_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST ${discovery})
endfunction()
