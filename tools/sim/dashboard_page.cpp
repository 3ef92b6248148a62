/*
 * Supplies a small fixed HTML page that links to /api/readers, as a view of a string literal that
 * needs no freeing.
 */
#include "dashboard_page.h"

std::string_view dashboard_page() {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta "
           "charset=\"utf-8\"><title>zelktcp-sim</title></head>"
           "<body><h1>zelktcp-sim</h1><p>The readers' state is at <a href=\"/api/readers\">/api/readers</a>."
           "</p></body></html>\n";
}
