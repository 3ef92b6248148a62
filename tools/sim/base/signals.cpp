/*
 * Turns SIGINT and SIGTERM into reads on a descriptor: signals_open blocks them and creates it,
 * signals_wait polls it and takes one signal.
 */
#include "base/signals.h"

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

int signals_open() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    return signalfd(-1, &set, SFD_CLOEXEC);
}

bool signals_wait(int signal_fd, int timeout_ms) {
    pollfd waiting{signal_fd, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&waiting, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // Zero is a timeout and negative a failed poll; both count as no signal.
    if (ready <= 0) return false;
    signalfd_siginfo info;
    return read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}
