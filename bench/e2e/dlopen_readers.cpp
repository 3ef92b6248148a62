// zelktcp-bench-e2e-dlopen-readers: the shared library loaded with dlopen, as a language binding such as
// Python's ctypes loads it, running n readers in a process of its own. A library loaded this way gets its
// thread-local variables allocated on first use by each thread, unlike one the program was linked with, so
// its memory is measured apart. It answers the questions of readers_report.h.
#include "readers_report.h"

#include <cstdio>

#include <dlfcn.h>

#include <zelktcp/zelktcp_rdr_simul.h>

namespace {

// The exports this program calls, found by name as a binding finds them.
struct library_exports {
    decltype(&ZelkTcp_InitReaderLibrary) init;
    decltype(&ZelkTcp_EnableReader) enable;
    decltype(&ZelkTcp_ReadersStart) start;
    decltype(&ZelkTcp_ReadersStop) stop;
    decltype(&ZelkTcp_ShutdownReaderLibrary) shutdown;
};

template <typename function> bool find(void *library, const char *name, function &out) {
    out = reinterpret_cast<function>(dlsym(library, name));
    return out != nullptr;
}

bool load(library_exports &exports) {
    void *library = dlopen(ZELKTCP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "zelktcp-bench-e2e-dlopen-readers: %s\n", dlerror());
        return false;
    }
    return find(library, "ZelkTcp_InitReaderLibrary", exports.init) &&
           find(library, "ZelkTcp_EnableReader", exports.enable) &&
           find(library, "ZelkTcp_ReadersStart", exports.start) &&
           find(library, "ZelkTcp_ReadersStop", exports.stop) &&
           find(library, "ZelkTcp_ShutdownReaderLibrary", exports.shutdown);
}

bool start_readers(const library_exports &exports, int count, int base_port) {
    if (exports.init() == 0) return false;
    for (int i = 0; i < count; ++i) {
        if (exports.enable(static_cast<unsigned char>(i), static_cast<unsigned short>(base_port + i)) == 0)
            return false;
    }
    return exports.start() != 0;
}

} // namespace

int main(int argc, char **argv) {
    note_baseline();
    int count = 0;
    int base_port = 0;
    if (!readers_arguments(argc, argv, "zelktcp-bench-e2e-dlopen-readers", count, base_port)) return 2;
    library_exports exports{};
    if (!load(exports)) {
        report("failed");
        return 1;
    }
    if (!start_readers(exports, count, base_port)) {
        report("failed");
        exports.shutdown();
        return 1;
    }
    report("ready");
    serve_commands(nullptr);
    exports.stop();
    exports.shutdown();
    report("stopped");
    return 0;
}
