# The public header states the version by hand, so that it reads as plain C; the build stops when it and
# the project's version disagree.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/zelktcp/zelktcp_rdr_simul.h zelktcp_version_lines
    REGEX "^#define ZELKTCP_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
foreach(part MAJOR MINOR PATCH)
    set(zelktcp_header_${part} "")
    foreach(line IN LISTS zelktcp_version_lines)
        if(line MATCHES "^#define ZELKTCP_VERSION_${part} +([0-9]+)$")
            set(zelktcp_header_${part} ${CMAKE_MATCH_1})
        endif()
    endforeach()
endforeach()
set(zelktcp_header_STRING "")
foreach(line IN LISTS zelktcp_version_lines)
    if(line MATCHES "^#define ZELKTCP_VERSION_STRING +\"([^\"]*)\"$")
        set(zelktcp_header_STRING ${CMAKE_MATCH_1})
    endif()
endforeach()
set(zelktcp_header_version "${zelktcp_header_MAJOR}.${zelktcp_header_MINOR}.${zelktcp_header_PATCH}")
if(NOT zelktcp_header_version STREQUAL PROJECT_VERSION OR NOT zelktcp_header_STRING STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "include/zelktcp/zelktcp_rdr_simul.h states version ${zelktcp_header_version} "
        "(string '${zelktcp_header_STRING}'), the project is ${PROJECT_VERSION}: make them agree")
endif()
