# Builds the Windows installer: installs the build into a stage, then runs makensis over it.
#   cmake -DBUILD_DIR= -DSTAGE= -DMAKENSIS= -DSCRIPT= -DVERSION= -DOUTFILE= -P make-installer.cmake
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE}
                OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed")
endif()
set(defines -DVERSION=${VERSION} -DSTAGE=${STAGE} -DOUTFILE=${OUTFILE})
# The broker is registered as a COM server only when some part of the build installs it.
if(EXISTS ${STAGE}/bin/velqlog-broker.exe)
  list(APPEND defines -DBROKER)
endif()
# And the operators' check command, when the build has it.
if(EXISTS ${STAGE}/bin/velqlog-check.exe)
  list(APPEND defines -DCHECK)
endif()
execute_process(COMMAND ${MAKENSIS} -V2 -NOCD ${defines} ${SCRIPT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "makensis failed")
endif()
