# Configures the project with extension ids Chromium would never give; each configure must
# stop with the setting's message before anything is generated.
# cmake -DSOURCE_DIR=… -DWORK_DIR=… -DGENERATOR=… -P ConfigureRefusesBadExtensionID.cmake
set(bad_ids
  ""
  "kahmgfidgllpipiidpacneflibmlmoa"     # 31 letters
  "kahmgfidgllpipiidpacneflibmlmoamk"   # 33 letters
  "KAHMGFIDGLLPIPIIDPACNEFLIBMLMOAM"    # upper case
  "kahmgfidgllpipiidpacneflibmlmoaq"    # q lies past p
  "kahmgfidgllpipiidpacneflibmlmoa\""   # would end the generated string
  "kahmgfidgllpipiidpacneflibmlmoa\n")
file(REMOVE_RECURSE "${WORK_DIR}")
foreach(id IN LISTS bad_ids)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}" -DCALVENTO_TESTS=OFF
            "-DCALVENTO_BROWSER_EXTENSION_ID=${id}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(result EQUAL 0)
    message(FATAL_ERROR "configure accepted the extension id \"${id}\"")
  endif()
  if(NOT errors MATCHES "CALVENTO_BROWSER_EXTENSION_ID must be a Chromium extension id")
    message(FATAL_ERROR "configure with \"${id}\" failed for another reason:\n${errors}")
  endif()
  if(EXISTS "${WORK_DIR}/build.ninja" OR EXISTS "${WORK_DIR}/Makefile")
    message(FATAL_ERROR "configure with \"${id}\" generated a build")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
