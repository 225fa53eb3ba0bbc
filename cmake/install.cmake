# What `cmake --install` puts where, the CMake and pkg-config package files, and (for the
# top-level project) the Debian packages and the Windows installer.
include(CMakePackageConfigHelpers)

set(VELQLOG_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/velqlog)
set(VELQLOG_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(WIN32)
  set(_velq_lib_dest ${CMAKE_INSTALL_BINDIR})
  # The default place; the library asks Windows for the Program Files folder at run time.
  set(VELQLOG_CONFIG_FILE "${VELQLOG_LAYOUT_WIN32_CONFIG_ROOT}/${VELQLOG_CONFIG_SUBPATH}")
  set(VELQLOG_LOG_ROOT "${VELQLOG_LAYOUT_WIN32_DATA_ROOT}/${VELQLOG_LAYOUT_FALLBACK_ROOT}")
else()
  set(_velq_lib_dest ${CMAKE_INSTALL_LIBDIR})
  set(VELQLOG_CONFIG_FILE "${VELQLOG_CONFIG_ROOT}/${VELQLOG_CONFIG_SUBPATH}")
  set(VELQLOG_LOG_ROOT "${VELQLOG_DATA_ROOT}/${VELQLOG_LAYOUT_FALLBACK_ROOT}")
endif()

install(TARGETS velqlog EXPORT velqlogTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES include/velqlog.h ${PROJECT_BINARY_DIR}/include/velqlog_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The prefix of the Debian packages (CPack packs the install tree under it).
set(VELQLOG_PACKAGING_PREFIX /usr)

# Release binaries are installed stripped; their debug information stays beside them in a
# .debug file that the binary names in .gnu_debuglink (gdb finds it there). The Debian package
# velqlog-dbg carries the same files under /usr/lib/debug/<path of the binary>/, where gdb
# looks for them too.
function(velqlog_strip_installed target dest component)
  if(NOT CMAKE_OBJCOPY)
    return()
  endif()
  set(debug ${PROJECT_BINARY_DIR}/debug/$<TARGET_FILE_NAME:${target}>.debug)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debug/${target}.debug-stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debug
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
    COMMAND ${CMAKE_COMMAND} -E touch ${PROJECT_BINARY_DIR}/debug/${target}.debug-stamp
    DEPENDS ${target} VERBATIM)
  add_custom_target(${target}_debug ALL DEPENDS ${PROJECT_BINARY_DIR}/debug/${target}.debug-stamp)
  install(CODE "
    if(NOT CMAKE_INSTALL_CONFIG_NAME STREQUAL \"Debug\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded --remove-section=.comment
                              \"--add-gnu-debuglink=${debug}\"
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dest}/$<TARGET_FILE_NAME:${target}>\"
                      RESULT_VARIABLE velq_strip_rc)
      if(NOT velq_strip_rc EQUAL 0)
        message(FATAL_ERROR \"stripping $<TARGET_FILE_NAME:${target}> failed\")
      endif()
    endif()" COMPONENT ${component})
  install(FILES ${debug} DESTINATION ${dest} COMPONENT debug)
  if(NOT WIN32)
    install(FILES ${debug} DESTINATION lib/debug${VELQLOG_PACKAGING_PREFIX}/${dest} COMPONENT dbg EXCLUDE_FROM_ALL)
  endif()
endfunction()
velqlog_strip_installed(velqlog ${_velq_lib_dest} runtime)

# FILE.in with the install's own prefix in @VELQLOG_PREFIX@, filled in at install time: the
# prefix of `cmake --install --prefix`, or the packaging prefix when CPack packs the tree, so
# the installed file names the places the same install puts things, however the build was
# configured. The other @VARIABLES@ are filled in now.
function(velqlog_install_with_prefix template dest component)
  get_filename_component(name ${dest} NAME)
  get_filename_component(dir ${dest} DIRECTORY)
  set(VELQLOG_PREFIX "@VELQLOG_PREFIX@")
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/prefix-filled/${name})
  configure_file(${template} ${stage}.in @ONLY)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"/_CPack_Packages/\")
      set(VELQLOG_PREFIX \"${VELQLOG_PACKAGING_PREFIX}\")
    else()
      set(VELQLOG_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    endif()
    # One filled copy per destination: installs into different places may run at once.
    string(MD5 velq_where \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${stage}.in\" \"${stage}.\${velq_where}/${name}\" @ONLY)
    file(INSTALL \"${stage}.\${velq_where}/${name}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${dir}\")" COMPONENT ${component})
endfunction()

# A manual page from docs/man/NAME.SECTION.md, made with go-md2man and installed compressed.
find_program(VELQLOG_MD2MAN go-md2man)
function(velqlog_man_page name section component)
  set(source ${PROJECT_SOURCE_DIR}/docs/man/${name}.${section}.md)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "no manual page ${source}")
  endif()
  if(NOT VELQLOG_MD2MAN)
    message(STATUS "manual page ${name}(${section}) not made: needs go-md2man")
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${name}.${section}.gz)
  # The title line names the version: @PROJECT_VERSION@ in the source.
  configure_file(${source} ${PROJECT_BINARY_DIR}/man/${name}.${section}.md @ONLY)
  add_custom_command(OUTPUT ${page}
    COMMAND ${VELQLOG_MD2MAN} -in ${PROJECT_BINARY_DIR}/man/${name}.${section}.md -out ${PROJECT_BINARY_DIR}/man/${name}.${section}
    COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/man/${name}.${section}
    DEPENDS ${PROJECT_BINARY_DIR}/man/${name}.${section}.md COMMENT "manual page ${name}(${section})" VERBATIM)
  add_custom_target(${name}_man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

# The docs as installed: each link into the source tree made true in the installed doc folder.
# A link to another installed doc names it beside; the sample configuration's, the configuration
# file where it is installed; the header's, the installed header; any other, plain text. The
# copies are made at configure time into <build>/installed-docs/.
set(VELQLOG_INSTALLED_DOCS configuration.md log-format.md shipping.md operations.md broker.md)
if(WIN32)
  list(APPEND VELQLOG_INSTALLED_DOCS install.md README.md)
  # From C:\Program Files\velqlog\doc\.
  set(_velq_doc_config "../../${VELQLOG_CONFIG_SUBPATH}")
  set(_velq_doc_header "../include/velqlog.h")
else()
  set(_velq_doc_config "${VELQLOG_CONFIG_ROOT}/${VELQLOG_CONFIG_SUBPATH}")
  set(_velq_doc_header "")
endif()
foreach(_velq_doc IN LISTS VELQLOG_INSTALLED_DOCS)
  if(_velq_doc STREQUAL "README.md")
    set(_velq_src ${PROJECT_SOURCE_DIR}/README.md)
  else()
    set(_velq_src ${PROJECT_SOURCE_DIR}/docs/${_velq_doc})
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_velq_src})
  file(READ ${_velq_src} _velq_text)
  # A list item may not begin with "]": the links are matched without it.
  string(REPLACE "](" "<velq-link>(" _velq_marked "${_velq_text}")
  string(REGEX MATCHALL "<velq-link>\\([^)# ]+(#[^) ]*)?\\)" _velq_links "${_velq_marked}")
  list(REMOVE_DUPLICATES _velq_links)
  foreach(_velq_link IN LISTS _velq_links)
    string(REGEX MATCH "^<velq-link>\\(([^)#]*)(#[^)]*)?\\)$" _velq_target "${_velq_link}")
    string(REPLACE "<velq-link>" "]" _velq_link "${_velq_link}")
    set(_velq_target "${CMAKE_MATCH_1}")
    set(_velq_anchor "${CMAKE_MATCH_2}")
    if(_velq_target MATCHES "^[a-z]+:")
      continue()
    endif()
    set(_velq_name "${_velq_target}")
    if(_velq_name MATCHES "^(\\.\\./)?docs/(.+)$")
      set(_velq_name "${CMAKE_MATCH_2}")
    endif()
    if(_velq_name IN_LIST VELQLOG_INSTALLED_DOCS)
      set(_velq_new "${_velq_name}${_velq_anchor}")
    elseif(_velq_name MATCHES "config/VELQClientLog\\.ini$")
      set(_velq_new "${_velq_doc_config}")
    elseif(_velq_name STREQUAL "include/velqlog.h" AND NOT _velq_doc_header STREQUAL "")
      set(_velq_new "${_velq_doc_header}")
    else()
      # Not installed: the link's text stays, without the link.
      string(REGEX REPLACE "([.*+?^$()|])" "\\\\\\1" _velq_escaped "${_velq_target}${_velq_anchor}")
      string(REGEX REPLACE "\\[([^]]*)\\]\\(${_velq_escaped}\\)" "\\1" _velq_text "${_velq_text}")
      continue()
    endif()
    string(REPLACE "${_velq_link}" "](${_velq_new})" _velq_text "${_velq_text}")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/installed-docs/${_velq_doc} "${_velq_text}")
endforeach()
if(NOT WIN32)
  # In the library's package, which every other depends on; the broker's package keeps its copy
  # of broker.md where the unit and the manual pages name it.
  list(TRANSFORM VELQLOG_INSTALLED_DOCS PREPEND ${PROJECT_BINARY_DIR}/installed-docs/ OUTPUT_VARIABLE _velq_docs)
  install(FILES ${_velq_docs} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libvelqlog0 COMPONENT runtime)
endif()

# An MSVC-style import library from the same .def, for callers linked with link.exe or lld-link.
if(WIN32)
  find_program(VELQLOG_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 x86_64-w64-mingw32-dlltool REQUIRED)
  set(_velq_msvc_lib ${PROJECT_BINARY_DIR}/lib/velqlog.lib)
  add_custom_command(OUTPUT ${_velq_msvc_lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lib
    COMMAND ${VELQLOG_DLLTOOL} -m i386:x86-64 -d ${PROJECT_BINARY_DIR}/velqlog.def -D velqlog.dll
            -l ${_velq_msvc_lib}
    DEPENDS ${PROJECT_BINARY_DIR}/velqlog.def
    COMMENT "MSVC import library velqlog.lib" VERBATIM)
  add_custom_target(velqlog_msvc_implib ALL DEPENDS ${_velq_msvc_lib})
  install(FILES ${_velq_msvc_lib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

# find_package(velqlog 0.1 CONFIG) -> velqlog::velqlog, plus where the library reads and writes.
configure_package_config_file(packaging/velqlogConfig.cmake.in ${PROJECT_BINARY_DIR}/velqlogConfig.cmake
  INSTALL_DESTINATION ${VELQLOG_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velqlogConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(EXPORT velqlogTargets NAMESPACE velqlog:: DESTINATION ${VELQLOG_INSTALL_CMAKEDIR} COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/velqlogConfig.cmake ${PROJECT_BINARY_DIR}/velqlogConfigVersion.cmake
  DESTINATION ${VELQLOG_INSTALL_CMAKEDIR} COMPONENT dev)

# A project that adds this one with add_subdirectory (or FetchContent) finds it with the same
# find_package(velqlog 0.1 CONFIG) as an installed one: CMake searches the redirects folder
# first. The library is then the one built in that project.
if(NOT PROJECT_IS_TOP_LEVEL AND CMAKE_FIND_PACKAGE_REDIRECTS_DIR)
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/velqlog-config.cmake
    "# velqlog added with add_subdirectory: its target is velqlog::velqlog already.\n"
    "set(velqlog_CONFIG_FILE \"${VELQLOG_CONFIG_FILE}\")\nset(velqlog_LOG_ROOT \"${VELQLOG_LOG_ROOT}\")\n")
  write_basic_package_version_file(${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/velqlog-config-version.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
endif()

# pkg-config: relocatable, the prefix found from the .pc file's own folder.
file(RELATIVE_PATH VELQLOG_PC_UP "/velq/${VELQLOG_INSTALL_PKGCONFIGDIR}" "/velq")
string(REGEX REPLACE "/$" "" VELQLOG_PC_UP "${VELQLOG_PC_UP}")
configure_file(packaging/velqlog.pc.in ${PROJECT_BINARY_DIR}/velqlog.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velqlog.pc DESTINATION ${VELQLOG_INSTALL_PKGCONFIGDIR} COMPONENT dev)

# The machine-wide configuration and fallback log root.
set(VELQLOG_SAMPLE_INI ${PROJECT_SOURCE_DIR}/config/VELQClientLog.ini)
if(WIN32)
  # The installer puts it under Program Files; the install tree keeps the sample it copies.
  install(FILES ${VELQLOG_SAMPLE_INI} DESTINATION ${CMAKE_INSTALL_DATADIR}/velqlog COMPONENT runtime)
else()
  # Fixed places, outside the prefix. An existing configuration is the administrator's: it is
  # never replaced. The log root is sticky and world-writable like /tmp: every account creates
  # its own folders and files there, none can remove or rename another's (docs/install.md).
  # In a Debian package the postinst sets the mode, so that dpkg owns a plain directory.
  install(CODE "
    set(velq_ini \"\$ENV{DESTDIR}${VELQLOG_CONFIG_FILE}\")
    set(velq_root \"\$ENV{DESTDIR}${VELQLOG_LOG_ROOT}\")
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND CMAKE_INSTALL_PREFIX MATCHES \"/_CPack_Packages/\")
      message(FATAL_ERROR \"packaging without DESTDIR would write ${VELQLOG_CONFIG_FILE} on this machine\")
    endif()
    if(EXISTS \"\${velq_ini}\")
      message(STATUS \"Kept: \${velq_ini}\")
    else()
      # file(INSTALL) puts DESTDIR in front of an absolute destination itself.
      get_filename_component(velq_ini_dir \"${VELQLOG_CONFIG_FILE}\" DIRECTORY)
      file(INSTALL \"${VELQLOG_SAMPLE_INI}\" DESTINATION \"\${velq_ini_dir}\"
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    file(MAKE_DIRECTORY \"\${velq_root}\")
    if(NOT \"\$ENV{DESTDIR}\" MATCHES \"/_CPack_Packages/\")
      execute_process(COMMAND chmod 1777 \"\${velq_root}\")
      # The folders every account shares by default; a name already there is left alone.
      foreach(velq_shared ${VELQLOG_LAYOUT_SHARED_FOLDERS})
        execute_process(COMMAND mkdir -m 1777 \"\${velq_root}/\${velq_shared}\" ERROR_QUIET)
      endforeach()
    endif()" COMPONENT runtime)
endif()

if(WIN32)
  find_program(VELQLOG_MAKENSIS makensis)
endif()
if(PROJECT_IS_TOP_LEVEL)
  # After the last directory of the project has added its install rules (tools, broker, ...).
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL include ${PROJECT_SOURCE_DIR}/cmake/packages.cmake)
endif()
