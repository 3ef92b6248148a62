/* An embedding program that loads the shared library with dlopen, as a language binding such as Python's
 * ctypes does, and serves readers on ports the system chooses until SIGTERM.
 *
 *   dlopen_embedder LIBRARY READERS
 *
 * Standard error gets one line once the readers serve: "embedder ready: vm_before_kib N ports P0 P1 ...",
 * N being the virtual size before the library was loaded. Standard output is the library's console. */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zelktcp/zelktcp_rdr_simul.h>

/* The "VmSize:" of /proc/self/status, in kB, or -1. */
static long vm_size_kib(void) {
    FILE *file = fopen("/proc/self/status", "r");
    char line[256];
    long value = -1;
    if (file == NULL) return -1;
    while (fgets(line, sizeof line, file) != NULL) {
        if (strncmp(line, "VmSize:", 7) == 0) {
            value = strtol(line + 7, NULL, 10);
            break;
        }
    }
    fclose(file);
    return value;
}

static int fail(const char *what) {
    fprintf(stderr, "embedder: %s\n", what);
    return 1;
}

int main(int argc, char **argv) {
    const long vm_before_kib = vm_size_kib();
    sigset_t ending;
    void *library;
    int readers;
    int reader;
    int signal_number = 0;
    int (*init)(void);
    int (*enable_on_free_port)(unsigned char);
    int (*start)(void);
    int (*status_of)(unsigned char, ZelkTcp_ReaderStatus *);
    int (*shutdown)(void);

    if (argc != 3) return fail("usage: dlopen_embedder LIBRARY READERS");
    readers = atoi(argv[2]);
    if (readers < 1 || readers > ZELKTCP_MAX_READERS) return fail("READERS must be from 1 to 64");
    /* Blocked before any library thread exists, so that every thread inherits the mask and sigwait gets it.
     */
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, NULL);

    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) return fail(dlerror());
    *(void **)&init = dlsym(library, "ZelkTcp_InitReaderLibrary");
    *(void **)&enable_on_free_port = dlsym(library, "ZelkTcp_EnableReaderOnFreePort");
    *(void **)&start = dlsym(library, "ZelkTcp_ReadersStart");
    *(void **)&status_of = dlsym(library, "ZelkTcp_GetReaderStatus");
    *(void **)&shutdown = dlsym(library, "ZelkTcp_ShutdownReaderLibrary");
    if (init == NULL || enable_on_free_port == NULL || start == NULL || status_of == NULL || shutdown == NULL)
        return fail("an export is missing");
    if (!init()) return fail("the library was not initialised");
    for (reader = 0; reader < readers; ++reader) {
        if (!enable_on_free_port((unsigned char)reader)) return fail("a reader was not enabled");
    }
    if (!start()) return fail("the readers did not start");

    fprintf(stderr, "embedder ready: vm_before_kib %ld ports", vm_before_kib);
    for (reader = 0; reader < readers; ++reader) {
        ZelkTcp_ReaderStatus status;
        memset(&status, 0, sizeof status);
        status_of((unsigned char)reader, &status);
        fprintf(stderr, " %u", (unsigned)status.port);
    }
    fprintf(stderr, "\n");

    while (sigwait(&ending, &signal_number) != 0) {}
    shutdown();
    return 0;
}
