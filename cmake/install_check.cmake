# The install rules, checked by installing a build into a staging folder (the
# way a distribution's package build does) and looking at what arrived:
#   cmake -DBUILD_DIR=<build folder> -DSTAGE=<empty scratch folder>
#         -DCOMPLETIONS=<ON|OFF> -DBINDIR=<bin> -DLIBEXECDIR=<libexec> -DDATADIR=<share>
#         -P install_check.cmake
foreach(var BUILD_DIR STAGE COMPLETIONS BINDIR LIBEXECDIR DATADIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_check.cmake: ${var} is not set")
  endif()
endforeach()

# install_into(<prefix> <output variable>): a staged install under <prefix>.
function(install_into prefix out)
  file(REMOVE_RECURSE "${STAGE}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${STAGE}" ${CMAKE_COMMAND} --install "${BUILD_DIR}"
      --prefix "${prefix}"
    OUTPUT_VARIABLE log ERROR_VARIABLE log RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${rc}):\n${log}")
  endif()
  set(${out} "${log}" PARENT_SCOPE)
endfunction()

install_into(/usr log)
if(log MATCHES "CMake Warning")
  message(FATAL_ERROR "an install into /usr was warned about:\n${log}")
endif()
set(root "${STAGE}/usr")
set(want "usr/${BINDIR}/quinda" "usr/${LIBEXECDIR}/quinda/quinda-maintenance")
set(completions
  bash "${DATADIR}/bash-completion/completions/quinda"
  zsh "${DATADIR}/zsh/site-functions/_quinda"
  fish "${DATADIR}/fish/vendor_completions.d/quinda.fish")
set(pairs ${completions})
while(COMPLETIONS AND pairs)
  list(POP_FRONT pairs shell file)
  list(APPEND want "usr/${file}")
endwhile()

# Exactly these files, nothing else (no libraries, headers or test programs).
file(GLOB_RECURSE got LIST_DIRECTORIES false RELATIVE "${STAGE}" "${STAGE}/*")
list(SORT got)
list(SORT want)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "installed: ${got}\nwanted: ${want}")
endif()

foreach(program "${BINDIR}/quinda" "${LIBEXECDIR}/quinda/quinda-maintenance")
  execute_process(COMMAND test -x "${root}/${program}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} is not executable")
  endif()
endforeach()
execute_process(COMMAND "${root}/${BINDIR}/quinda" version RESULT_VARIABLE rc OUTPUT_QUIET
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed quinda does not run (${rc}): ${err}")
endif()

# Each completion script is what the installed program prints for its shell.
set(pairs ${completions})
while(COMPLETIONS AND pairs)
  list(POP_FRONT pairs shell file)
  execute_process(COMMAND "${root}/${BINDIR}/quinda" completion ${shell}
    OUTPUT_VARIABLE printed RESULT_VARIABLE rc)
  file(READ "${root}/${file}" installed)
  if(NOT rc EQUAL 0 OR printed STREQUAL "" OR NOT printed STREQUAL installed)
    message(FATAL_ERROR "${file} is not what `quinda completion ${shell}` prints")
  endif()
endwhile()

# The official macOS path is where the program insists on the machine's
# installation gate: an install there is warned about.
install_into(/usr/local log)
if(NOT log MATCHES "CMake Warning")
  message(FATAL_ERROR "an install into /usr/local was not warned about:\n${log}")
endif()
file(REMOVE_RECURSE "${STAGE}")
