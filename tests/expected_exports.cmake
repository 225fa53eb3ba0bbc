# The names the library must export, sorted, in VELQ_EXPECTED_EXPORTS: the list of
# cmake/exports.cmake, which the .def and the version script are made from. Fails unless the
# list names each function include/velqlog.h declares with VELQLOG_API, once, and no other.
include(${SOURCE_DIR}/cmake/exports.cmake)
set(VELQ_EXPECTED_EXPORTS ${VELQLOG_EXPORTS})
list(REMOVE_DUPLICATES VELQ_EXPECTED_EXPORTS)
if(NOT VELQ_EXPECTED_EXPORTS STREQUAL VELQLOG_EXPORTS)
  message(FATAL_ERROR "cmake/exports.cmake names an entry point twice: [${VELQLOG_EXPORTS}]")
endif()
list(SORT VELQ_EXPECTED_EXPORTS)

file(STRINGS ${SOURCE_DIR}/include/velqlog.h velq_declarations REGEX "^[ \t]*VELQLOG_API[ \t]")
set(velq_declared "")
foreach(line IN LISTS velq_declarations)
  if(NOT line MATCHES "^[ \t]*VELQLOG_API[ \t][^(]*[^A-Za-z0-9_]([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
    message(FATAL_ERROR "no function name found in the declaration '${line}' of include/velqlog.h")
  endif()
  list(APPEND velq_declared ${CMAKE_MATCH_1})
endforeach()
list(SORT velq_declared)
if(NOT velq_declared STREQUAL VELQ_EXPECTED_EXPORTS)
  message(FATAL_ERROR "include/velqlog.h declares [${velq_declared}], "
                      "cmake/exports.cmake lists [${VELQ_EXPECTED_EXPORTS}]")
endif()
