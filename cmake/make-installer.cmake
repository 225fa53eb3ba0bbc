# Builds the Windows installer: installs the build into a stage, then runs makensis over it.
#   cmake -DBUILD_DIR= -DSTAGE= -DMAKENSIS= -DSCRIPT= -DVERSION= -DOUTFILE= -P make-installer.cmake
# Beside OUTFILE it leaves velqlog-<version>-debug.zip: the debug files of the installed binaries,
# which the installer does not carry (each binary names its file in .gnu_debuglink).
get_filename_component(source ${SCRIPT} DIRECTORY)
get_filename_component(source ${source} DIRECTORY)
include(${source}/cmake/layout.cmake)
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE}
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed")
endif()

# The programs are installed as built: strip them here, keeping their debug information apart.
file(STRINGS ${BUILD_DIR}/CMakeCache.txt objcopy REGEX "^CMAKE_OBJCOPY:")
string(REGEX REPLACE "^[^=]*=" "" objcopy "${objcopy}")
file(STRINGS ${BUILD_DIR}/CMakeCache.txt objdump REGEX "^CMAKE_OBJDUMP:")
string(REGEX REPLACE "^[^=]*=" "" objdump "${objdump}")
file(GLOB binaries RELATIVE ${STAGE}/bin ${STAGE}/bin/*.exe ${STAGE}/bin/*.dll)
set(debug_files)
foreach(binary ${binaries})
  execute_process(COMMAND ${objdump} -h ${binary} WORKING_DIRECTORY ${STAGE}/bin
                  OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
  if(NOT sections MATCHES "\\.gnu_debuglink")
    execute_process(COMMAND ${objcopy} --only-keep-debug ${binary} ${binary}.debug
                    COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY ${STAGE}/bin)
    execute_process(COMMAND ${objcopy} --strip-unneeded --remove-section=.comment
                            --add-gnu-debuglink=${binary}.debug ${binary}
                    COMMAND_ERROR_IS_FATAL ANY WORKING_DIRECTORY ${STAGE}/bin)
  endif()
  if(NOT EXISTS ${STAGE}/bin/${binary}.debug)
    message(FATAL_ERROR "no debug file for ${binary}")
  endif()
  list(APPEND debug_files bin/${binary}.debug)
endforeach()
get_filename_component(out_dir ${OUTFILE} DIRECTORY)
set(debug_archive ${out_dir}/velqlog-${VERSION}-debug.zip)
file(REMOVE ${debug_archive})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${debug_archive} --format=zip ${debug_files}
                WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)

# Windows programs (Notepad among them) expect CR LF in the configuration an administrator edits.
set(ini ${STAGE}/share/velqlog/${VELQLOG_LAYOUT_CONFIG_NAME})
file(READ ${ini} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${ini} "${text}")

# The docs a user of the installed files reads, their links made true in the doc folder
# (cmake/install.cmake).
file(GLOB docs ${BUILD_DIR}/installed-docs/*.md)
file(COPY ${docs} DESTINATION ${STAGE}/share/doc/velqlog)

# The machine layout and the broker's class, as the library and the service have them.
set(defines -DVERSION=${VERSION} -DSTAGE=${STAGE} -DOUTFILE=${OUTFILE} -DLAYOUT=${BUILD_DIR}/generated/layout.nsh)
# The broker is registered as a COM server only when some part of the build installs it.
if(EXISTS ${STAGE}/bin/velqlog-broker.exe)
  list(APPEND defines -DBROKER -DBROKER_CLSID=${VELQLOG_BROKER_CLSID})
endif()
# And the operators' check command, when the build has it.
if(EXISTS ${STAGE}/bin/velqlog-check.exe)
  list(APPEND defines -DCHECK)
endif()
execute_process(COMMAND ${MAKENSIS} -V2 -NOCD ${defines} ${SCRIPT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "makensis failed")
endif()
