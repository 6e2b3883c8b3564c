# Writes the build's source revision and modified mark into a C++ source file, only when they change.
set(revision "")
set(modified "false")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE revision RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(revision "")
  else()
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain
      WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE status RESULT_VARIABLE rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND NOT status STREQUAL "")
      set(modified "true")
    endif()
  endif()
endif()

set(content "// Generated at build time; do not edit.
#include \"common/version.h\"

namespace ravlen {
BuildInfo CurrentBuildInfo() {
  return BuildInfo{.revision = \"${revision}\", .modified = ${modified}, .module_version = \"${PROJECT_VERSION}\"};
}
}  // namespace ravlen
")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
