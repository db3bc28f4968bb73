# One static library per source folder; every .cpp/.c below the folder belongs to it, except
# below the subfolders named by EXCLUDE (small programs of their own).
#
# Libraries and test executables build as unity units: CALVENTO_UNITY_BATCH source files
# are compiled as one, so the headers and templates they share are parsed and instrumented
# once per unit instead of once per file. The units include the sources by paths relative to
# the source root, so a clone elsewhere still hits ccache. A file with compile settings of
# its own, or with SKIP_UNITY_BUILD_INCLUSION, compiles alone. A helper name repeated in two
# files of one library or test executable is an error: give it one definition, or a name of
# its own.
set(CALVENTO_UNITY_BATCH 8 CACHE STRING "Source files per unity unit of a library or test executable (0: every file alone)")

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
    calvento_unity_build(${name})
  else()
    # Header-only until its first source file lands.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Builds the target's sources as unity units, at the end of the folder once its CMakeLists
# has set any per-file properties. Test executables build so too: at -O0 a test file's time
# is mostly the headers, GoogleTest's included.
function(calvento_unity_build target)
  if(CALVENTO_UNITY_BATCH GREATER 1)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL calvento_unity_units [[${target}]])")
  endif()
endfunction()

function(calvento_unity_units target)
  get_target_property(sources ${target} SOURCES)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(units "")
  set(content "")
  set(count 0)
  foreach(source IN LISTS sources)
    # Generated files (a test executable's paths) compile alone.
    if(NOT source MATCHES "\\.cpp$" OR source MATCHES "^${CMAKE_BINARY_DIR}/")
      continue()
    endif()
    set(alone FALSE)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                     SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(alone TRUE)
      endif()
    endforeach()
    if(alone)
      continue()
    endif()
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    string(APPEND content "#include \"${relative}\"\n")
    set_source_files_properties(${source} PROPERTIES HEADER_FILE_ONLY ON)
    math(EXPR count "${count} + 1")
    if(count EQUAL CALVENTO_UNITY_BATCH)
      calvento_write_unit(${folder} units "${content}")
      set(content "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    calvento_write_unit(${folder} units "${content}")
  endif()
  target_sources(${target} PRIVATE ${units})
  # GCC takes an included .cpp for a header and warns when its types hold anonymous ones.
  set_source_files_properties(${units} PROPERTIES
    COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()

# Writes the next unit into `folder` (only when its text changed, so nothing rebuilds for
# nothing) and appends its path to the list named by `list_name`.
function(calvento_write_unit folder list_name content)
  set(list ${${list_name}})
  list(LENGTH list index)
  set(unit ${folder}/unit_${index}.cpp)
  set(old "")
  if(EXISTS ${unit})
    file(READ ${unit} old)
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${unit} "${content}")
  endif()
  list(APPEND list ${unit})
  set(${list_name} ${list} PARENT_SCOPE)
endfunction()

# One test executable per library: every *Tests.cpp below the folder.
# THREADS "<gtest filter>" names the tests whose code runs threads (in a widget test
# executable too: calvento_view_test). The ThreadSanitizer
# build (CALVENTO_TSAN) builds such executables through the target
# calvento_threaded_tests and lists only those tests, with the label "threads".
# The tests of a suite share one process (calvento_discover_suites); ALONE "<gtest filter>"
# names tests that need one of their own, as the threaded ones have, and ELSEWHERE
# "<gtest filter>" tests that only CTest entries of their own run (added by hand).
# ALONE_PROPERTIES are set on the entries of the ALONE tests only.
function(calvento_test name)
  cmake_parse_arguments(ARG "" "THREADS;ALONE;ELSEWHERE" "DEPS;ALONE_PROPERTIES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A views/ folder holds widget tests, built by calvento_view_test.
  list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/views/")
  if(NOT sources)
    return()
  endif()
  if(CALVENTO_TSAN AND ARG_THREADS)
    calvento_threaded_sources(sources "${ARG_THREADS}" ${sources})
  endif()
  add_executable(${name} ${sources})
  calvento_unity_build(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  # Test code builds at -O0: it halves the compile time of a test file under the
  # sanitizers, and the libraries under test keep their own optimisation.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  calvento_test_paths(${name}
    CALVENTO_SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    CALVENTO_FIXTURES_DIR "${CMAKE_SOURCE_DIR}/tests/fixtures"
    CALVENTO_PEER_FIXTURES_DIR "${CMAKE_SOURCE_DIR}/tests/fixtures/peer")
  calvento_test_entries(${name} THREADS "${ARG_THREADS}" ALONE "${ARG_ALONE}" ELSEWHERE "${ARG_ELSEWHERE}"
    ALONE_PROPERTIES ${ARG_ALONE_PROPERTIES}
    PROPERTIES ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0")
endfunction()

# The CTest entries of a GoogleTest executable, THREADS, ALONE and ELSEWHERE as for
# calvento_test: in the ThreadSanitizer build its threaded tests, a process each, labelled
# "threads"; else every test (calvento_discover_suites), the threaded ones a process each,
# with PROPERTIES (and ALONE_PROPERTIES on the ALONE tests).
function(calvento_test_entries name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "THREADS;ALONE;ELSEWHERE" "PROPERTIES;ALONE_PROPERTIES")
  if(CALVENTO_TSAN)
    if(ARG_THREADS)
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${ARG_THREADS}" PROPERTIES LABELS threads)
      add_dependencies(calvento_threaded_tests ${name})
    endif()
    return()
  endif()
  # Threaded tests keep a process each: they are the slow ones, and run side by side.
  set(alone "${ARG_ALONE}")
  if(ARG_THREADS)
    string(JOIN ":" alone ${alone} "${ARG_THREADS}")
  endif()
  calvento_discover_suites(${name} ALONE "${alone}" ELSEWHERE "${ARG_ELSEWHERE}" PROPERTIES ${ARG_PROPERTIES}
    ALONE_PROPERTIES ${ARG_ALONE_PROPERTIES})
endfunction()

# Registers the tests of a GoogleTest executable with CTest when CTest starts (like
# gtest_discover_tests' PRE_TEST), one CTest test per suite: each process start costs about
# half a second of CPU under the sanitizers. ALONE "<gtest filter>" names the tests that
# keep a process each (tests that must not share one); death tests always do. ELSEWHERE
# "<gtest filter>" names tests left to CTest entries of their own. PROPERTIES are set on
# every test.
function(calvento_discover_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "ALONE;ELSEWHERE" "PROPERTIES;ALONE_PROPERTIES")
  set(alone "*DeathTest.*:*DeathTest/*")
  if(ARG_ALONE)
    string(APPEND alone ":${ARG_ALONE}")
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(properties "")
  foreach(value IN LISTS ARG_PROPERTIES)
    string(APPEND properties " [==[${value}]==]")
  endforeach()
  set(alone_properties "")
  foreach(value IN LISTS ARG_ALONE_PROPERTIES)
    string(APPEND alone_properties " [==[${value}]==]")
  endforeach()
  file(GENERATE OUTPUT ${base}_suites_include.cmake CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  if(NOT EXISTS [==[${base}_suites.cmake]==] OR
     NOT [==[${base}_suites.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR
     NOT [==[${base}_suites.cmake]==] IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT [==[${base}_suites.cmake]==] IS_NEWER_THAN [==[${CMAKE_SOURCE_DIR}/cmake/CalventoSuiteTests.cmake]==])
    include([==[${CMAKE_SOURCE_DIR}/cmake/CalventoSuiteTests.cmake]==])
    calvento_write_suite_tests(TARGET ${target}
      EXECUTABLE [==[$<TARGET_FILE:${target}>]==]
      DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
      ALONE [==[${alone}]==]
      ELSEWHERE [==[${ARG_ELSEWHERE}]==]
      CTEST_FILE [==[${base}_suites.cmake]==]
      PROPERTIES${properties}
      ALONE_PROPERTIES${alone_properties})
  endif()
  include([==[${base}_suites.cmake]==])
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_suites_include.cmake)
endfunction()

# The ThreadSanitizer build compiles, of a test executable, only the files that define a
# suite of its THREADS filter and the files that define no tests (shared helpers): the
# other tests never run there. A file edited to add a suite reconfigures the build.
function(calvento_threaded_sources out filter)
  string(REPLACE ":" ";" patterns "${filter}")
  set(suites "")
  foreach(pattern IN LISTS patterns)
    string(REGEX REPLACE "\\..*$" "" suite "${pattern}")
    list(APPEND suites ${suite})
  endforeach()
  list(JOIN suites "|" alternatives)
  set(kept "")
  foreach(source IN LISTS ARGN)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(STRINGS ${source} defines REGEX "^[A-Z_]*TEST[A-Z_]*\\(")
    file(STRINGS ${source} threaded REGEX "^[A-Z_]*TEST[A-Z_]*\\( *(${alternatives}) *,")
    if(NOT defines OR threaded)
      list(APPEND kept ${source})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# calvento_test_paths(<target> NAME "<path>" ...): absolute paths a test executable needs,
# kept off the command lines of its files so that a clone in another folder hits ccache
# for them. Each NAME becomes a macro that calls calventoTestPath("NAME")
# (tests/support/TestPaths.hpp), answered by one small file generated for the executable at
# the end of its folder. Paths may hold generator expressions; a target may call it again.
function(calvento_test_paths target)
  get_target_property(started ${target} CALVENTO_TEST_PATHS_STARTED)
  if(NOT started)
    set_target_properties(${target} PROPERTIES CALVENTO_TEST_PATHS_STARTED TRUE CALVENTO_TEST_PATH_CASES "")
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_paths.cpp)
    target_sources(${target} PRIVATE ${file})
    target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/TestPaths.hpp)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL calvento_write_test_paths [[${target}]] [[${file}]])")
  endif()
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest name value)
    target_compile_definitions(${target} PRIVATE "${name}=calventoTestPath(\"${name}\")")
    set_property(TARGET ${target} APPEND_STRING PROPERTY CALVENTO_TEST_PATH_CASES
      "    if (std::strcmp(name, \"${name}\") == 0) return \"${value}\";\n")
  endwhile()
endfunction()

function(calvento_write_test_paths target file)
  get_target_property(cases ${target} CALVENTO_TEST_PATH_CASES)
  file(GENERATE OUTPUT ${file} CONTENT "#include <cstring>

extern \"C\" const char* calventoTestPath(const char* name) {
${cases}    return \"\";
}
")
endfunction()

# A view area below Tessaly/ui: the folder's Qt-free models make tessaly_ui_<area> (DEPS),
# its views/ subfolder the widgets tessaly_ui_<area>_views over the Qt foundation
# (VIEW_DEPS). The application links every area's widgets.
function(calvento_ui_area area)
  cmake_parse_arguments(ARG "" "" "DEPS;VIEW_DEPS" ${ARGN})
  calvento_library(tessaly_ui_${area} DEPS ${ARG_DEPS} EXCLUDE views)
  file(GLOB_RECURSE view_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/views/*.cpp)
  if(view_sources)
    add_library(tessaly_ui_${area}_views STATIC ${view_sources})
    set_target_properties(tessaly_ui_${area}_views PROPERTIES AUTOMOC ON)
    target_include_directories(tessaly_ui_${area}_views PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(tessaly_ui_${area}_views PUBLIC tessaly_ui_${area} tessaly_ui_foundation
                          ${ARG_VIEW_DEPS})
    calvento_unity_build(tessaly_ui_${area}_views)
    set_property(GLOBAL APPEND PROPERTY CALVENTO_UI_VIEW_LIBRARIES tessaly_ui_${area}_views)
  endif()
endfunction()

# Widget tests of a view area: the views/ subfolder's *.cpp with a QApplication on Qt's
# offscreen platform (tests/support/QtTestMain.cpp); screenshots go to the build folder's
# screenshots/. THREADS and ALONE as for calvento_test.
function(calvento_view_test name)
  cmake_parse_arguments(ARG "" "ALONE;THREADS" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/views/*.cpp)
  if(NOT sources)
    return()
  endif()
  if(CALVENTO_TSAN)
    if(NOT ARG_THREADS)
      return()
    endif()
    calvento_threaded_sources(sources "${ARG_THREADS}" ${sources})
  endif()
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
  add_executable(${name} ${sources} ${CMAKE_SOURCE_DIR}/tests/support/QtTestMain.cpp)
  calvento_unity_build(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Qt6::Test GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE $<$<CONFIG:Debug>:-O0>)
  calvento_test_paths(${name}
    CALVENTO_SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    CALVENTO_FIXTURES_DIR "${CMAKE_SOURCE_DIR}/tests/fixtures"
    CALVENTO_SCREENSHOTS_DIR "${CMAKE_BINARY_DIR}/screenshots")
  calvento_qt_test_entries(${name} ALONE "${ARG_ALONE}" THREADS "${ARG_THREADS}")
endfunction()

# The CTest entries of a test executable built on tests/support/QtTestMain.cpp, with
# THREADS, ALONE and ELSEWHERE as for calvento_test: under ThreadSanitizer its threaded tests, else
# every test. A widget's memory is filled when freed (Qt's own code, which AddressSanitizer
# does not check, then reads garbage instead of the old values), and the tests' drainEvents
# runs the deferred deletions: a test that reads a widget its dialog took with it when it
# closed fails every time, not only when the allocator happened to reuse the block.
function(calvento_qt_test_entries name)
  cmake_parse_arguments(ARG "" "ALONE;THREADS;ELSEWHERE" "" ${ARGN})
  calvento_test_entries(${name} THREADS "${ARG_THREADS}" ALONE "${ARG_ALONE}" ELSEWHERE "${ARG_ELSEWHERE}" PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0"
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::max_free_fill_size=4096:free_fill_byte=190")
endfunction()
