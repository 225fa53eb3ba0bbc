# The public header states the version for callers that test it at compile time; project()
# holds the one version, and the header must agree with it.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/velqlog.h _velq_version_lines
     REGEX "^#define VELQLOG_VERSION_(MAJOR|MINOR|PATCH) ")
foreach(_part MAJOR MINOR PATCH)
  set(_velq_header_${_part} "")
  foreach(_line IN LISTS _velq_version_lines)
    if(_line MATCHES "^#define VELQLOG_VERSION_${_part} ([0-9]+)$")
      set(_velq_header_${_part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT "${_velq_header_${_part}}" STREQUAL "${PROJECT_VERSION_${_part}}")
    message(FATAL_ERROR "include/velqlog.h has VELQLOG_VERSION_${_part} '${_velq_header_${_part}}', "
                        "project() has ${PROJECT_VERSION_${_part}}: change both together")
  endif()
endforeach()
