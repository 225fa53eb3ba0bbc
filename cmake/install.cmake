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

# Release binaries are installed stripped; their debug information stays beside them in a
# .debug file that the binary names in .gnu_debuglink (gdb finds it there).
if(CMAKE_OBJCOPY)
  add_custom_command(TARGET velqlog POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:velqlog> $<TARGET_FILE:velqlog>.debug
    VERBATIM)
  install(CODE "
    if(NOT CMAKE_INSTALL_CONFIG_NAME STREQUAL \"Debug\")
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded --remove-section=.comment
                              \"--add-gnu-debuglink=$<TARGET_FILE:velqlog>.debug\"
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_velq_lib_dest}/$<TARGET_FILE_NAME:velqlog>\"
                      RESULT_VARIABLE velq_strip_rc)
      if(NOT velq_strip_rc EQUAL 0)
        message(FATAL_ERROR \"stripping $<TARGET_FILE_NAME:velqlog> failed\")
      endif()
    endif()" COMPONENT runtime)
  install(FILES $<TARGET_FILE:velqlog>.debug DESTINATION ${_velq_lib_dest} COMPONENT debug)
endif()

# An MSVC-style import library from the same .def, for callers linked with link.exe or lld-link.
if(WIN32)
  find_program(VELQLOG_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 x86_64-w64-mingw32-dlltool REQUIRED)
  set(_velq_msvc_lib ${PROJECT_BINARY_DIR}/lib/velqlog.lib)
  add_custom_command(OUTPUT ${_velq_msvc_lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lib
    COMMAND ${VELQLOG_DLLTOOL} -m i386:x86-64 -d ${PROJECT_SOURCE_DIR}/src/velqlog.def -D velqlog.dll
            -l ${_velq_msvc_lib}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/velqlog.def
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
