# cmake -DBUILD_DIR=... -DSCRATCH=... -DVERSION=... -P check_installed_tools.cmake
# The installed tools must start from the prefix alone: no build tree, no LD_LIBRARY_PATH.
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
