# cmake -DBUILD_DIR=... -DSCRATCH=... -DVERSION=... -DMAN_PAGES=ON|OFF -P check_installed_tools.cmake
# The installed tools must start from the prefix alone: no build tree, no LD_LIBRARY_PATH. Their bash
# completion is installed, and their man pages when the build made them.
file(REMOVE_RECURSE ${SCRATCH})
set(prefix ${SCRATCH}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the install failed:\n${output}")
endif()
unset(ENV{LD_LIBRARY_PATH})
foreach(tool zelktcp-sim zelktcp-host)
    execute_process(COMMAND ${prefix}/bin/${tool} --version
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    if(NOT result EQUAL 0 OR NOT output STREQUAL "${tool} ${VERSION}\n")
        message(FATAL_ERROR "installed ${tool} --version: status ${result}, expected '${tool} ${VERSION}', "
            "printed '${output}' ${errors}")
    endif()
endforeach()

foreach(tool zelktcp-sim zelktcp-host)
    set(completion ${prefix}/share/bash-completion/completions/${tool})
    if(NOT EXISTS ${completion})
        message(FATAL_ERROR "no bash completion of ${tool} at ${completion}")
    endif()
    file(READ ${completion} text)
    if(NOT text MATCHES "complete [^\n]* ${tool}\n")
        message(FATAL_ERROR "${completion} does not register a completion for ${tool}")
    endif()
    if(MAN_PAGES)
        set(page ${prefix}/share/man/man1/${tool}.1)
        string(TOUPPER ${tool} title)
        file(READ ${page} text)
        if(NOT text MATCHES "\n\\.TH ${title} \"1\" [^\n]*\"${tool} ${VERSION}\"")
            message(FATAL_ERROR "${page} is not the man page of ${tool} ${VERSION}")
        endif()
    endif()
endforeach()
