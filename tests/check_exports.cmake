# Fails unless the DLL's export table holds exactly the entry points of the export list,
# undecorated, each under its ordinal (its place in the list, from 1): callers that import by
# ordinal, and the import libraries made from the .def, rely on them.
execute_process(COMMAND x86_64-w64-mingw32-objdump -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${DLL}")
endif()
if(NOT dump MATCHES "Ordinal Base ([0-9]+)")
  message(FATAL_ERROR "no export table in ${DLL}")
endif()
set(base ${CMAKE_MATCH_1})
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]+\\[[^\n]*\n)*)" table "${dump}")
# Each line is "[ index] name", the index counted from the ordinal base.
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*\n" entries "${CMAKE_MATCH_1}")
include(${CMAKE_CURRENT_LIST_DIR}/expected_exports.cmake)
set(named "")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "\\[ *([0-9]+)\\] ([^\n]+)" _ "${entry}")
  math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
  list(APPEND named "${CMAKE_MATCH_2}@${ordinal}")
endforeach()
velq_check_ordinals(${DLL} "${named}")
message(STATUS "exports: ${VELQ_EXPECTED_EXPORTS}")
