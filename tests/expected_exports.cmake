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

# Fails unless the entries ("name@ordinal" each) of what (the DLL, the .def) are the names above,
# each under its ordinal: its place in cmake/exports.cmake, from 1. Callers that import by
# ordinal, and the import libraries made from the .def, rely on them.
function(velq_check_ordinals what entries)
  set(names "")
  set(misplaced "")
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "^(.+)@([0-9]+)$" _ "${entry}")
    list(APPEND names ${CMAKE_MATCH_1})
    list(FIND VELQLOG_EXPORTS ${CMAKE_MATCH_1} place)
    math(EXPR place "${place} + 1")
    if(NOT place EQUAL CMAKE_MATCH_2)
      list(APPEND misplaced "${CMAKE_MATCH_1} @${CMAKE_MATCH_2}")
    endif()
  endforeach()
  list(SORT names)
  if(NOT names STREQUAL VELQ_EXPECTED_EXPORTS)
    message(FATAL_ERROR "${what} exports [${names}], the header declares [${VELQ_EXPECTED_EXPORTS}]")
  endif()
  if(misplaced)
    message(FATAL_ERROR "${what} gives other ordinals than the places in cmake/exports.cmake: [${misplaced}]")
  endif()
endfunction()
