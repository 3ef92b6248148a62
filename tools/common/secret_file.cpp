#include "secret_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool refuse(int fd, const char *why, std::string &reason) {
    close(fd);
    reason = why;
    return false;
}

} // namespace

bool secret_file_read(const std::string &path, size_t limit, std::string &text, bool &readable_by_others,
                      std::string &reason) {
    // Checked on the opened file, not on the path, so that the file cannot be swapped in between.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) return refuse(fd, std::strerror(errno), reason);
    if (!S_ISREG(status.st_mode)) return refuse(fd, "not a regular file", reason);
    readable_by_others = (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
    // Sized once from the file, so that no part of a key is left behind in a buffer given up on growing.
    text.assign(std::min(static_cast<size_t>(status.st_size), limit), '\0');
    size_t count = 0;
    while (count < text.size()) {
        const ssize_t got = read(fd, text.data() + count, text.size() - count);
        if (got == 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return refuse(fd, std::strerror(errno), reason);
        count += static_cast<size_t>(got);
    }
    close(fd);
    text.resize(count);
    return true;
}
