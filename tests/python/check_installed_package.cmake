# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DSCRATCH=... -DPYTHON=... -DPACKAGE_DIR=... -P check_installed_package.cmake
# Installs into a scratch prefix, moves it, and runs the example's tests against the installed package as a
# user would: only PYTHONPATH names the package's folder in the prefix (no ZELKTCP_LIBRARY, no
# LD_LIBRARY_PATH, no -p for the plugin), and the tests sit in a folder of their own, away from the source.
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGN}\n${output}")
    endif()
    set(output ${output} PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${SCRATCH}/prefix)
file(RENAME ${SCRATCH}/prefix ${SCRATCH}/moved)
file(GLOB examples ${SOURCE_DIR}/examples/python/*.py)
file(COPY ${examples} DESTINATION ${SCRATCH}/examples)

unset(ENV{ZELKTCP_LIBRARY})
unset(ENV{LD_LIBRARY_PATH})
set(ENV{PYTHONPATH} ${SCRATCH}/moved/${PACKAGE_DIR})
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
run(${PYTHON} -c "import zelktcp, zelktcp._library as L; print(zelktcp.__file__); print(L.library()._name)")
string(STRIP "${output}" places)
string(REPLACE "\n" ";" places "${places}")
list(LENGTH places count)
foreach(place IN LISTS places)
    string(FIND "${place}" "${SCRATCH}/moved/" at)
    if(NOT count EQUAL 2 OR NOT at EQUAL 0)
        message(FATAL_ERROR "the package or its library was not taken from the installed prefix: ${output}")
    endif()
endforeach()
execute_process(COMMAND ${PYTHON} -m pytest -p no:cacheprovider -q ${SCRATCH}/examples
    WORKING_DIRECTORY ${SCRATCH}/examples RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output MATCHES "[0-9]+ passed")
    message(FATAL_ERROR "the example's tests against the installed package: status ${result}\n${output}")
endif()
