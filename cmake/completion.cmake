# Writes the completion script of one shell, as the built program prints it:
#   cmake -DPROGRAM=<quinda> -DSHELL_NAME=<bash|zsh|fish> -DOUTPUT=<file> -DWORK=<folder>
#         -P completion.cmake
# The program runs with a home and configuration folders of its own under WORK,
# so generating the scripts never reads or writes those of whoever builds.
foreach(var PROGRAM SHELL_NAME OUTPUT WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "completion.cmake: ${var} is not set")
  endif()
endforeach()
# Ninja makes the folder of a command's output, make does not.
get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${WORK}" "${output_dir}")
set(ENV{HOME} "${WORK}")
set(ENV{XDG_CONFIG_HOME} "${WORK}/config")
set(ENV{XDG_CACHE_HOME} "${WORK}/cache")
execute_process(COMMAND "${PROGRAM}" completion ${SHELL_NAME}
  OUTPUT_FILE "${OUTPUT}.tmp" ERROR_VARIABLE err RESULT_VARIABLE rc)
set(size 0)
if(EXISTS "${OUTPUT}.tmp")
  file(SIZE "${OUTPUT}.tmp" size)
endif()
if(NOT rc EQUAL 0 OR size EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "quinda completion ${SHELL_NAME} failed (${rc}): ${err}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
