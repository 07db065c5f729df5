# cmake -DBUILD_DIR=<build> -DWORK_DIR=<scratch> -DSHIPPED=<app/velmora.yaml> -P check_install.cmake
#
# Installs the build into an empty folder: it holds the executable and the
# shipped recorder settings, nothing else. Then the user edits the settings
# and installs again: the executable is there, the user's settings stay.
function(install_into prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
install_into(${WORK_DIR})
file(GLOB installed RELATIVE ${WORK_DIR} ${WORK_DIR}/*)
list(SORT installed)
if(NOT installed STREQUAL "orvane;velmora.yaml")
  message(FATAL_ERROR "the runnable folder holds '${installed}', not 'orvane;velmora.yaml'")
endif()
file(READ ${SHIPPED} shipped)
file(READ ${WORK_DIR}/velmora.yaml first)
if(NOT first STREQUAL shipped)
  message(FATAL_ERROR "the installed velmora.yaml differs from the shipped one:\n${first}")
endif()

set(users "symbols:\n- SOL/USDT:USDT\n- BNB/USDT:USDT\n")
file(WRITE ${WORK_DIR}/velmora.yaml "${users}")
file(REMOVE ${WORK_DIR}/orvane)
install_into(${WORK_DIR})
if(NOT EXISTS ${WORK_DIR}/orvane)
  message(FATAL_ERROR "the second install left no executable")
endif()
file(READ ${WORK_DIR}/velmora.yaml second)
if(NOT second STREQUAL users)
  message(FATAL_ERROR "the second install replaced the user's velmora.yaml:\n${second}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
