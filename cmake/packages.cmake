# The packages, set up once every directory has added its install rules (deferred from
# cmake/install.cmake): components runtime and dev always, tools and broker when some
# directory installs into them.
get_cmake_property(_velq_components COMPONENTS)

if(WIN32)
  # The Windows installer (makensis from Debian's nsis): `cmake --build <dir> --target installer`.
  if(VELQLOG_MAKENSIS)
    set(VELQLOG_INSTALLER ${PROJECT_BINARY_DIR}/velqlog-${PROJECT_VERSION}-setup.exe)
    # It installs the build first: everything an install rule takes must be built, from a fresh
    # tree too (the DLL's debug file, the programs beside it).
    set(_velq_installed velqlog velqlog_msvc_implib)
    foreach(_t velqlog_debug velqlog-broker velqlog-broker_debug velqlog-check velqlog-check_debug)
      if(TARGET ${_t})
        list(APPEND _velq_installed ${_t})
      endif()
    endforeach()
    add_custom_target(installer
      COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DSTAGE=${PROJECT_BINARY_DIR}/installer-stage
              -DMAKENSIS=${VELQLOG_MAKENSIS} -DSCRIPT=${PROJECT_SOURCE_DIR}/packaging/velqlog.nsi
              -DVERSION=${PROJECT_VERSION} -DOUTFILE=${VELQLOG_INSTALLER}
              -P ${PROJECT_SOURCE_DIR}/cmake/make-installer.cmake
      DEPENDS ${_velq_installed}
      COMMENT "Windows installer ${VELQLOG_INSTALLER}" VERBATIM)
  else()
    message(STATUS "Windows installer not available: needs makensis (Debian package nsis)")
  endif()
  return()
endif()

# The check program is added by its own directory; stripped and given its manual page here.
if(TARGET velqlog-check)
  velqlog_strip_installed(velqlog-check ${CMAKE_INSTALL_BINDIR} tools)
  velqlog_man_page(velqlog-check 1 tools)
endif()

# The system bus reads bus policies only from /usr/share/dbus-1/system.d and /etc/dbus-1/system.d
# (it finds activation files under /usr/local/share too, and systemd units under
# /usr/local/lib/systemd): an install under another prefix than /usr puts the broker's policy
# into /etc/dbus-1/system.d as well, where local policies go, and says what is left to do.
if(TARGET velqlog-broker)
  install(CODE "
    if(NOT CMAKE_INSTALL_PREFIX MATCHES \"/_CPack_Packages/\" AND NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      file(INSTALL \"${PROJECT_BINARY_DIR}/service/${VELQLOG_BROKER_BUS}.conf\" DESTINATION /etc/dbus-1/system.d)
      message(STATUS \"velqlog-broker: policy in /etc/dbus-1/system.d; where systemd runs: sudo systemctl daemon-reload && sudo systemctl reload dbus\")
    endif()" COMPONENT broker)
endif()

# Debian packages: `cpack -G DEB` in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velqlog)
set(CPACK_PACKAGE_VENDOR VELQ)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "VELQ velqlog maintainers <velqlog@velq.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${VELQLOG_PACKAGING_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://velq.example/velqlog)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES OFF)  # the install rules strip, keeping the debug link (velqlog-dbg)

set(_velq_deb ${PROJECT_BINARY_DIR}/packaging/debian)
# Each package's own synopsis, then the long description (CPack indents it).
set(_velq_summary "logging library of the VELQ client suite")
set(_velq_long_description
  "velqlog appends one line per record to log files in folders that one\nmachine-wide INI file chooses per application, filters by level, moves\nfull files to numbered archives and orders the writers of many processes.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libvelqlog0)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "${_velq_summary}\n${_velq_long_description}\n\nThis package holds the shared library, the machine-wide configuration\n${VELQLOG_CONFIG_FILE} and the shared log root\n${VELQLOG_LOG_ROOT}.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${_velq_deb}/runtime/conffiles ${_velq_deb}/runtime/preinst ${_velq_deb}/runtime/postinst ${_velq_deb}/runtime/postrm
  ${_velq_deb}/runtime/triggers ${_velq_deb}/runtime/symbols)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelqlog-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "${_velq_summary} - development files\n${_velq_long_description}\n\nThis package holds the header, the link to the shared library and the\nCMake (find_package(velqlog)) and pkg-config (velqlog) package files.")
# The component dependency gives libvelqlog0 (= version), once.
set(CPACK_COMPONENT_DEV_DEPENDS runtime)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velqlog-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "${_velq_summary} - operator tools\n${_velq_long_description}\n\nThis package holds the operator's tools and configurations.")
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_BROKER_PACKAGE_NAME velqlog-broker)
set(CPACK_DEBIAN_BROKER_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_BROKER_DESCRIPTION "${_velq_summary} - broker service\n${_velq_long_description}\n\nThis package holds the broker service that writes the lines a process\nmay not write itself.")
set(CPACK_COMPONENT_BROKER_DEPENDS runtime)
# An upgrade or a removal ends the running service, as Debian's service packages do.
set(CPACK_DEBIAN_BROKER_PACKAGE_CONTROL_EXTRA ${_velq_deb}/broker/postinst ${_velq_deb}/broker/prerm ${_velq_deb}/broker/postrm)
set(CPACK_DEBIAN_BROKER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DBG_PACKAGE_NAME velqlog-dbg)
set(CPACK_DEBIAN_DBG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBG_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DBG_DESCRIPTION "${_velq_summary} - debug information\n${_velq_long_description}\n\nThis package holds the debug information of the library, the broker service and\nthe operator's tools, under /usr/lib/debug, where gdb finds it.")
set(CPACK_COMPONENT_DBG_DEPENDS runtime)

# Only these become packages: the debug files beside the binaries stay in the install tree,
# unnamed parts nowhere.
set(CPACK_COMPONENTS_ALL runtime dev dbg)
foreach(_c tools broker)
  if(_c IN_LIST _velq_components)
    list(APPEND CPACK_COMPONENTS_ALL ${_c})
  endif()
endforeach()
foreach(_c IN LISTS _velq_components)
  if(NOT _c IN_LIST CPACK_COMPONENTS_ALL AND NOT _c STREQUAL "debug")
    message(WARNING "install component '${_c}' belongs to no Debian package")
  endif()
endforeach()

# Each package's copyright and changelog, and the maintainer scripts with the fixed places.
foreach(_c IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${_c} _C)
  set(_pkg ${CPACK_DEBIAN_${_C}_PACKAGE_NAME})
  set(VELQ_DEB_PACKAGE ${_pkg})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${_velq_deb}/doc/${_pkg}/copyright COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${_velq_deb}/doc/${_pkg}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${_velq_deb}/doc/${_pkg}/changelog RESULT_VARIABLE _rc)
  install(FILES ${_velq_deb}/doc/${_pkg}/copyright ${_velq_deb}/doc/${_pkg}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${_pkg} COMPONENT ${_c} EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/libvelqlog0.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME libvelqlog0 COMPONENT runtime EXCLUDE_FROM_ALL)
foreach(_f conffiles preinst postinst postrm triggers symbols)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/runtime/${_f}.in ${_velq_deb}/runtime/${_f} @ONLY)
endforeach()
# The broker's scripts share the function that ends the running service (VELQLOG_BROKER_BUS:
# cmake/layout.cmake).
set(VELQLOG_BROKER_PROGRAM ${VELQLOG_PACKAGING_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}/velqlog-broker)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/broker/stop-service.sh.in ${_velq_deb}/broker/stop-service.sh @ONLY)
file(READ ${_velq_deb}/broker/stop-service.sh VELQLOG_BROKER_STOP)
string(REGEX REPLACE "\n$" "" VELQLOG_BROKER_STOP "${VELQLOG_BROKER_STOP}")
foreach(_f postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/broker/${_f}.in ${_velq_deb}/broker/${_f} @ONLY)
endforeach()
foreach(_f runtime/preinst runtime/postinst runtime/postrm broker/postinst broker/prerm broker/postrm)
  file(CHMOD ${_velq_deb}/${_f} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endforeach()

# The system folders the configuration and the log root sit in are not the library package's.
# (CPack passes its scripts only the CPACK_ variables.)
set(CPACK_VELQLOG_DROP_FOLDERS ${PROJECT_SOURCE_DIR}/packaging/debian/drop-folders.py ${VELQLOG_CONFIG_ROOT} ${VELQLOG_DATA_ROOT})
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb-post-build.cmake)

include(CPack)
