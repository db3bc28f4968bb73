# Writes the build constants header twice with the same values and once with another
# version: only the last may write the file, or everything that includes it rebuilds and
# the program relinks at every build.
# cmake -DSOURCE_DIR=… -DWORK_DIR=… -P BuildInfoWrittenOnlyOnChange.cmake
set(header "${WORK_DIR}/BuildInfo.hpp")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
function(write_build_info version)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DOUTPUT=${header} -DVERSION=${version}
                          -P ${SOURCE_DIR}/cmake/BuildInfo.cmake
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "BuildInfo.cmake failed")
  endif()
endfunction()
function(expect_year year why)
  file(TIMESTAMP "${header}" written "%Y")
  if(NOT written STREQUAL year)
    message(FATAL_ERROR "${why}: the header was written in ${written}")
  endif()
endfunction()

write_build_info(1.0)
file(READ "${header}" first)
if(NOT first MATCHES "std::string\\(\"1\\.0\"\\)")
  message(FATAL_ERROR "the version is not in the header:\n${first}")
endif()
# Dated back, so that a rewrite within the same second still shows.
execute_process(COMMAND touch -d "2000-01-01 00:00:00" "${header}")
expect_year(2000 "dating the header back")
write_build_info(1.0)
expect_year(2000 "the same values rewrote the header")
write_build_info(2.0)
file(READ "${header}" second)
if(NOT second MATCHES "std::string\\(\"2\\.0\"\\)")
  message(FATAL_ERROR "a new version did not reach the header:\n${second}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
