# CPack post-build script of the Debian packages: the library's package lists neither of the two
# system folders its configuration and log root sit in (packaging/debian/drop-folders.py).
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${deb} NAME)
  if(name MATCHES "^libvelqlog[0-9]+_")
    list(GET CPACK_VELQLOG_DROP_FOLDERS 0 script)
    list(SUBLIST CPACK_VELQLOG_DROP_FOLDERS 1 -1 folders)
    execute_process(COMMAND python3 ${script} ${deb} ${folders} COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
