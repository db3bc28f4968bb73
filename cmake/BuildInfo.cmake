# Writes the build constants header: the version and the git revision of the sources.
# Run at every build; the header is rewritten only when a value changed.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                OUTPUT_VARIABLE revision ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(revision)
  set(revision_value "std::optional<std::string>(\"${revision}\")")
else()
  set(revision_value "std::nullopt")
endif()
set(content "#pragma once\n\n#include <optional>\n#include <string>\n\nnamespace tessaly {\ninline const std::optional<std::string> buildVersion = std::string(\"${VERSION}\");\ninline const std::optional<std::string> buildRevision = ${revision_value};\n}  // namespace tessaly\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
