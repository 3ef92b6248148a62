# The warnings every target is built with. They stop the build only when ZELKTCP_WERROR asks, as
# scripts/test.sh does: another compiler or build type than the project's checks use may warn where they
# do not, and a user's or packager's build must not fail for it.
add_compile_options(-Wall -Wextra)
if(ZELKTCP_WERROR)
    add_compile_options(-Werror)
endif()

# GCC 12's inlining at -O3 (Release) makes -Wrestrict and -Wstringop-overflow see overlaps and overflows
# inside libstdc++'s string concatenation and vector insertion that cannot happen; those builds go without
# the two.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set(zelktcp_gcc12_release $<AND:$<COMPILE_LANGUAGE:CXX>,$<CONFIG:Release>>)
    add_compile_options($<${zelktcp_gcc12_release}:-Wno-restrict> $<${zelktcp_gcc12_release}:-Wno-stringop-overflow>)
endif()

# The sanitizers' instrumentation makes GCC's -Wmaybe-uninitialized see uninitialised reads inside
# libstdc++'s <regex> and <functional> that the plain builds, which keep the warning, show cannot happen.
if(ZELKTCP_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
endif()
