// The dashboard page that GET / serves: one HTML document with its CSS and script inline, built into the
// program.
#pragma once
#include <string_view>

std::string_view dashboard_page();
