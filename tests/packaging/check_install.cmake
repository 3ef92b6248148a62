# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DSCRATCH=... -DDOC_DIR=... -P check_install.cmake
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGN}\n${output}")
    endif()
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
set(prefix ${SCRATCH}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The documentation, as in the source tree: every doc, the README and the changelog when there is one.
file(GLOB docs RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/docs/*.md)
foreach(doc README.md CHANGELOG.md ${docs})
    if(EXISTS ${SOURCE_DIR}/${doc} AND NOT EXISTS ${prefix}/${DOC_DIR}/${doc})
        message(FATAL_ERROR "${doc} is not installed in ${prefix}/${DOC_DIR}")
    endif()
endforeach()
if(NOT docs OR NOT EXISTS ${prefix}/${DOC_DIR}/docs/SIMULATOR.md)
    message(FATAL_ERROR "the docs are not installed in ${prefix}/${DOC_DIR}/docs")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/embed -B ${SCRATCH}/embed -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${SCRATCH}/embed)
if(NOT EXISTS ${SCRATCH}/embed/zelktcp-embed-example)
    message(FATAL_ERROR "the example was not built against the installed package")
endif()

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs zelktcp_rdr_simul OUTPUT_VARIABLE flags
    RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not find zelktcp_rdr_simul")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(cc -Wall -Werror ${SOURCE_DIR}/examples/embed/embed.c ${flags} -o ${SCRATCH}/embed-pkgconfig)

# The host library: the host example with find_package (component host) and with pkg-config. Started
# without its argument, each must run and answer with its usage line.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/host_client -B ${SCRATCH}/host_client -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${SCRATCH}/host_client)
execute_process(COMMAND pkg-config --cflags --libs zelktcp_host OUTPUT_VARIABLE host_flags
    RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not find zelktcp_host")
endif()
separate_arguments(host_flags UNIX_COMMAND "${host_flags}")
run(c++ -std=c++20 -Wall -Werror ${SOURCE_DIR}/examples/host_client/host_client.cpp ${host_flags}
    -o ${SCRATCH}/host-client-pkgconfig)
foreach(program ${SCRATCH}/host_client/zelktcp-host-example ${SCRATCH}/host-client-pkgconfig)
    execute_process(COMMAND ${program} RESULT_VARIABLE result ERROR_VARIABLE errors)
    if(NOT result EQUAL 2 OR NOT errors MATCHES "usage: zelktcp-host-example HOST:PORT")
        message(FATAL_ERROR "${program} built against the installed host library: status ${result}, ${errors}")
    endif()
endforeach()
