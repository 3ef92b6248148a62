// Built into the programs that use libcpp-httplib only under ThreadSanitizer. The library is built without
// it, so ThreadSanitizer sees the memory its interceptors touch for the library but not the library's own
// synchronisation (the guarded start of its function-local statics) and reports races that are none: the
// interceptors called from that library are left out.
extern "C" const char *__tsan_default_suppressions();

extern "C" const char *__tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}
