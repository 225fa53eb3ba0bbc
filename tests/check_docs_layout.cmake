# Fails unless the installed docs spell the machine layout and the broker's address as
# cmake/layout.cmake has them: the configuration file's path under each root, the fallback root,
# its log folder and the trade file in it, the bus name and object. Each is to be spelled at least
# once, and nothing that has the shape of one of them is spelled otherwise.
#   cmake -DLAYOUT=<cmake/layout.cmake> -DDOCS=<the docs' files, split by |> -P check_docs_layout.cmake
include(${LAYOUT})
string(REPLACE "|" ";" DOCS "${DOCS}")

set(text "")
foreach(doc IN LISTS DOCS)
  if(NOT doc)
    continue()
  endif()
  file(READ ${doc} one)
  string(APPEND text "${one}\n")
endforeach()
set(failures "")

# The spellings the docs give each fact in.
string(REPLACE "/" "\\" win_config_root "${VELQLOG_LAYOUT_WIN32_CONFIG_ROOT}")
set(posix_config "${VELQLOG_LAYOUT_CONFIG_ROOT}/${VELQLOG_CONFIG_SUBPATH}")
set(win_config "${win_config_root}\\${VELQLOG_LAYOUT_CONFIG_DIR_WIN32}\\${VELQLOG_LAYOUT_CONFIG_NAME}")
set(posix_fallback "${VELQLOG_LAYOUT_DATA_ROOT}/${VELQLOG_LAYOUT_FALLBACK_ROOT}")
set(win_fallback "${VELQLOG_LAYOUT_WIN32_DATA_ROOT}\\${VELQLOG_LAYOUT_FALLBACK_ROOT}")
foreach(fact posix_config win_config posix_fallback win_fallback VELQLOG_BROKER_BUS VELQLOG_BROKER_OBJECT)
  string(FIND "${text}" "${${fact}}" at)
  if(at EQUAL -1)
    list(APPEND failures "never spelled: ${${fact}}")
  endif()
endforeach()
foreach(pair "${VELQLOG_LAYOUT_FALLBACK_ROOT};${VELQLOG_LAYOUT_FALLBACK_LOG}"
             "${VELQLOG_LAYOUT_TRADE_FOLDER};${VELQLOG_LAYOUT_TRADE_FILE}")
  list(JOIN pair "/" posix)
  list(JOIN pair "\\" win)
  string(FIND "${text}" "${posix}" at_posix)
  string(FIND "${text}" "${win}" at_win)
  if(at_posix EQUAL -1 AND at_win EQUAL -1)
    list(APPEND failures "never spelled: ${posix}")
  endif()
endforeach()

# Every match of regex in the docs, less its first skip characters and with backslashes as
# slashes when asked, must be the one spelling expected; any other is a failure named by what.
function(only_spelled regex skip slashes expected what)
  string(REGEX MATCHALL "${regex}" found "${text}")
  foreach(one IN LISTS found)
    string(SUBSTRING "${one}" ${skip} -1 one)
    set(compared "${one}")
    if(slashes)
      string(REPLACE "\\" "/" compared "${one}")
    endif()
    if(NOT compared STREQUAL expected)
      list(APPEND failures "${what} ${one}")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# What has the shape of a configuration file's path: its name, its folders, and, from a root, all of it.
only_spelled("[/\\][A-Za-z0-9_]+\\.ini" 1 NO "${VELQLOG_LAYOUT_CONFIG_NAME}" "a configuration file named")
only_spelled("[A-Za-z0-9_]+[/\\][A-Za-z0-9_]+[/\\][A-Za-z0-9_]+\\.ini" 0 YES "${VELQLOG_CONFIG_SUBPATH}"
             "a configuration file at")
only_spelled("[^A-Za-z0-9_./}-]/[A-Za-z0-9_./-]+\\.ini" 1 NO "${posix_config}" "a configuration file at")
only_spelled("[A-Z]:\\\\[^`*|\n]+\\.ini" 0 NO "${win_config}" "a configuration file at")

# The broker's bus name and object path, and what starts with them (its files, errors, methods).
only_spelled("com\\.[A-Za-z0-9_]+\\.[A-Za-z0-9_]+" 0 NO "${VELQLOG_BROKER_BUS}" "a bus name")
only_spelled("/com/[A-Za-z0-9_]+/[A-Za-z0-9_]+" 0 NO "${VELQLOG_BROKER_OBJECT}" "a bus object")

# Below, either separator is one: a list element ending in a backslash would take in the next.
string(REPLACE "\\" "/" slashed "${text}")

# The folders in the fallback root: its log folder and the trade log's.
string(REGEX MATCHALL "${VELQLOG_LAYOUT_FALLBACK_ROOT}/[A-Za-z0-9_.-]+/" folders "${slashed}")
foreach(folder IN LISTS folders)
  string(REGEX REPLACE "^[^/]+/([^/]+)/$" "\\1" name "${folder}")
  if(NOT name STREQUAL VELQLOG_LAYOUT_FALLBACK_LOG AND NOT name STREQUAL VELQLOG_LAYOUT_TRADE_FOLDER)
    list(APPEND failures "a folder ${folder} in the fallback root")
  endif()
endforeach()

# A folder or file of the layout in a path, in another letter case: on Linux another folder.
# (The fallback root's log folder is held above: its name is the project's too, in lower case.)
string(REGEX MATCHALL "/[A-Za-z0-9_.-]+|[A-Za-z0-9_.-]+/" components "${slashed}")
set(layout_words ${VELQLOG_LAYOUT_CONFIG_FOLDERS} ${VELQLOG_LAYOUT_CONFIG_NAME} ${VELQLOG_LAYOUT_FALLBACK_ROOT}
                 ${VELQLOG_LAYOUT_TRADE_FOLDER} ${VELQLOG_LAYOUT_TRADE_FILE})
foreach(word IN LISTS layout_words)
  string(TOLOWER "${word}" lower_word)
  foreach(component IN LISTS components)
    string(REPLACE "/" "" component "${component}")
    string(TOLOWER "${component}" lower)
    if(lower STREQUAL lower_word AND NOT component STREQUAL word)
      list(APPEND failures "${component} for ${word}")
    endif()
  endforeach()
endforeach()

if(failures)
  list(REMOVE_DUPLICATES failures)
  list(JOIN failures "\n  " listed)
  message(FATAL_ERROR "the docs disagree with ${LAYOUT}:\n  ${listed}")
endif()
message(STATUS "the docs spell the layout as ${LAYOUT} has it")
