# The project's mingw-w64 toolchain, also searching the installed tree under test, which lies
# outside mingw's own root.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/mingw-w64.cmake)
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
