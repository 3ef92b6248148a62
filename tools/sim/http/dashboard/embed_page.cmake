# Writes the C++ source of dashboard_page() from the page's HTML: cmake -DPAGE=dashboard.html
# -DSOURCE=dashboard_page.cpp -P embed_page.cmake. The bytes go in as an array of character escapes, so no
# text of the page can end a string literal and no compiler limit on literal length applies.
file(READ ${PAGE} page_hex HEX)
string(LENGTH "${page_hex}" page_digits)
if(page_digits EQUAL 0)
    message(FATAL_ERROR "${PAGE} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," page_bytes "${page_hex}")
# Sixteen bytes to a line keeps the generated file readable in a debugger (CMake's expressions have no {16}).
string(REPEAT "'[^']*'," 16 sixteen_bytes)
string(REGEX REPLACE "(${sixteen_bytes})" "\\1\n    " page_bytes "${page_bytes}")
file(WRITE ${SOURCE}
    "// Generated from ${PAGE} by embed_page.cmake at build time: edit the page, not this file.\n"
    "#include \"http/dashboard_page.h\"\n\n"
    "namespace {\n\n"
    "const char page_bytes[] = {\n    ${page_bytes}\n};\n\n"
    "} // namespace\n\n"
    "std::string_view dashboard_page() { return {page_bytes, sizeof page_bytes}; }\n")
