# What `cmake --install` puts where, the CMake and pkg-config package files, and (for the
# top-level project) the Debian packages and the Windows installer.
include(CMakePackageConfigHelpers)

set(VELQLOG_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/velqlog)
set(VELQLOG_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(WIN32)
  set(_velq_lib_dest ${CMAKE_INSTALL_BINDIR})
  # The default place; the library asks Windows for the Program Files folder at run time.
  set(VELQLOG_CONFIG_FILE "C:/Program Files/${VELQLOG_CONFIG_SUBPATH}")
  set(VELQLOG_LOG_ROOT "C:/VELQROOT")
else()
  set(_velq_lib_dest ${CMAKE_INSTALL_LIBDIR})
  set(VELQLOG_CONFIG_FILE "${VELQLOG_CONFIG_ROOT}/${VELQLOG_CONFIG_SUBPATH}")
  set(VELQLOG_LOG_ROOT "${VELQLOG_DATA_ROOT}/VELQROOT")
endif()

install(TARGETS velqlog EXPORT velqlogTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES include/velqlog.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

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
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${VELQLOG_MD2MAN} -in ${source} -out ${PROJECT_BINARY_DIR}/man/${name}.${section}
    COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/man/${name}.${section}
    DEPENDS ${source} COMMENT "manual page ${name}(${section})" VERBATIM)
  add_custom_target(${name}_man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()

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
      foreach(velq_shared VELQlog qojtradelog)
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
