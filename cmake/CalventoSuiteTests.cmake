# Run by CTest (through calvento_discover_suites): lists the tests of one GoogleTest
# executable and writes the CTest file that registers them, one CTest test per suite.
# The tests matched by ALONE keep a process each, named Suite.Test as GoogleTest names them;
# the rest of each suite runs in one process, named <target>:<Suite>, with a filter that
# leaves out its ALONE tests. GoogleTest's output still names a failing test, and the runner
# names each skipped one. The tests matched by ELSEWHERE run only in CTest entries of their
# own, added by hand; no entry here runs them.

# CTest reads this file with its own default policies; the functions keep these.
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

function(calvento_bracket out value)
  set(guard "=")
  while(value MATCHES "\\]${guard}\\]")
    string(APPEND guard "=")
  endwhile()
  set(${out} "[${guard}[${value}]${guard}]" PARENT_SCOPE)
endfunction()

# Sets `out` to the tests the executable lists for `filter`, one "Suite.Test" an element,
# DISABLED ones left out (CTest never ran them).
function(calvento_list_tests out executable directory filter)
  execute_process(COMMAND "${executable}" --gtest_list_tests "--gtest_filter=${filter}"
    WORKING_DIRECTORY "${directory}" OUTPUT_VARIABLE output RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${executable} --gtest_list_tests failed (${result}):\n${output}")
  endif()
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(tests "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][^ ]*)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)" AND suite)
      set(test "${CMAKE_MATCH_1}")
      if(NOT suite MATCHES "(^|/)DISABLED_" AND NOT test MATCHES "(^|/)DISABLED_")
        list(APPEND tests "${suite}.${test}")
      endif()
    endif()
  endforeach()
  set(${out} "${tests}" PARENT_SCOPE)
endfunction()

# Appends to `script` in the caller the test `name`: the executable with the gtest filter,
# skipped when it exits well and its output matches `skipped` (a Perl-compatible pattern).
# CTest's own skip expression would count a run that failed at exit as skipped.
# Suites that talk to the Secret Service: the leaks libsecret leaves are suppressed by the
# library function that makes them, which only a full stack shows (the system libraries have
# no frame pointers), so these record full stacks; the rest keep the fast unwinder. GLib's
# slice allocator would keep a list or table we forget to free reachable: they allocate
# with malloc, so such a leak reports.
set(calvento_keyring_suites "Keyring|Keychain|Libsecret|Biometric|Rekey|Credential|^Gate$")

function(calvento_add_one name suite filter skipped properties)
  calvento_bracket(quoted_name "${name}")
  calvento_bracket(quoted_filter "--gtest_filter=${filter}")
  calvento_bracket(quoted_skip "${skipped}")
  calvento_bracket(runner "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/RunSkippableTest.sh")
  # One ENVIRONMENT_MODIFICATION holds the executable's and these: a second would replace it.
  set(changes "${modifications}")
  if(suite MATCHES "${calvento_keyring_suites}")
    list(APPEND changes "LSAN_OPTIONS=string_append::fast_unwind_on_malloc=0" "G_SLICE=set:always-malloc")
  endif()
  set(modification "")
  if(changes)
    calvento_bracket(quoted_changes "${changes}")
    set(modification " ENVIRONMENT_MODIFICATION ${quoted_changes}")
  endif()
  string(APPEND script "add_test(${quoted_name} bash ${runner} ${quoted_skip} ${executable} ${quoted_filter})\n"
    "set_tests_properties(${quoted_name} PROPERTIES WORKING_DIRECTORY ${directory}"
    " SKIP_RETURN_CODE 77${properties}${modification})\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

function(calvento_write_suite_tests)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "TARGET;EXECUTABLE;DIRECTORY;ALONE;ELSEWHERE;CTEST_FILE"
    "PROPERTIES;ALONE_PROPERTIES")
  set(listed "*")
  if(ARG_ELSEWHERE)
    set(listed "*-${ARG_ELSEWHERE}")
  endif()
  calvento_list_tests(all "${ARG_EXECUTABLE}" "${ARG_DIRECTORY}" "${listed}")
  set(alone "")
  if(ARG_ALONE)
    calvento_list_tests(alone "${ARG_EXECUTABLE}" "${ARG_DIRECTORY}" "${ARG_ALONE}")
  endif()
  set(properties "")
  set(modifications "")
  set(rest "${ARG_PROPERTIES}")
  while(rest)
    list(POP_FRONT rest key value)
    if(key STREQUAL "ENVIRONMENT_MODIFICATION")
      list(APPEND modifications "${value}")
      continue()
    endif()
    calvento_bracket(quoted_key "${key}")
    calvento_bracket(quoted "${value}")
    string(APPEND properties " ${quoted_key} ${quoted}")
  endwhile()
  set(alone_properties "${properties}")
  set(rest "${ARG_ALONE_PROPERTIES}")
  while(rest)
    list(POP_FRONT rest key value)
    calvento_bracket(quoted_key "${key}")
    calvento_bracket(quoted "${value}")
    string(APPEND alone_properties " ${quoted_key} ${quoted}")
  endwhile()
  calvento_bracket(executable "${ARG_EXECUTABLE}")
  calvento_bracket(directory "${ARG_DIRECTORY}")
  set(script "")
  set(suites "")
  foreach(test IN LISTS all)
    string(REGEX REPLACE "\\.[^.]*$" "" suite "${test}")
    if(test IN_LIST alone)
      # A test of its own is skipped when GoogleTest says it skipped it.
      calvento_add_one("${test}" "${suite}" "${test}" "\\[  SKIPPED \\]" "${alone_properties}")
    else()
      if(NOT suite IN_LIST suites)
        list(APPEND suites "${suite}")
      endif()
    endif()
  endforeach()
  foreach(suite IN LISTS suites)
    set(excluded "")
    foreach(test IN LISTS alone)
      if(test MATCHES "^([^.]*)\\." AND CMAKE_MATCH_1 STREQUAL suite)
        list(APPEND excluded "${test}")
      endif()
    endforeach()
    set(filter "${suite}.*")
    if(ARG_ELSEWHERE)
      list(APPEND excluded "${ARG_ELSEWHERE}")
    endif()
    if(excluded)
      list(JOIN excluded ":" negative)
      string(APPEND filter "-${negative}")
    endif()
    # Skipped only when no test of the suite passed and nothing follows the list of the
    # skipped ones (a failure's list would).
    calvento_add_one("${ARG_TARGET}:${suite}" "${suite}" "${filter}"
      "\\[  PASSED  \\] 0 tests\\.([^[]|\\[  SKIPPED \\])*$" "${properties}")
  endforeach()
  file(WRITE "${ARG_CTEST_FILE}" "${script}")
endfunction()

cmake_policy(POP)
