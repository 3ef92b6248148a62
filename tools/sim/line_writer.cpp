#include "line_writer.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// "sim: 18446744073709551615 lines dropped\n" and the line, in one write that a pipe takes whole.
constexpr size_t note_capacity = 48;
static_assert(note_capacity + display_line_capacity <= PIPE_BUF);

// True when a write of a line to an output other than a pipe will not wait.
bool takes_more(int fd) {
    pollfd output{fd, POLLOUT, 0};
    return poll(&output, 1, 0) == 1 && (output.revents & POLLOUT) != 0;
}

} // namespace

void line_writer_open(line_writer &writer, int fd) {
    const std::lock_guard guard(writer.lock);
    if (writer.nonblocking_fd >= 0) close(writer.nonblocking_fd);
    writer.fd = fd;
    writer.dropped = 0;
    writer.nonblocking_fd = -1;
    struct stat output {};
    if (fstat(fd, &output) != 0 || !S_ISFIFO(output.st_mode)) return;
    // Opening the pipe again through /proc gives a description whose O_NONBLOCK is ours alone: the shared
    // one, a shell's or a terminal's too, keeps its flags.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    writer.nonblocking_fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

bool line_writer_put(line_writer &writer, const display_line &line) {
    const std::lock_guard guard(writer.lock);
    if (writer.fd < 0) return false;
    const bool pipe = writer.nonblocking_fd >= 0;
    if (!pipe && !takes_more(writer.fd)) {
        ++writer.dropped;
        return false;
    }
    char text[note_capacity + display_line_capacity];
    size_t length = 0;
    if (writer.dropped > 0) {
        const int note =
            std::snprintf(text, note_capacity, "sim: %" PRIu64 " lines dropped\n", writer.dropped);
        length = note > 0 ? static_cast<size_t>(note) : 0;
    }
    std::memcpy(text + length, line.text, line.length);
    length += line.length;
    ssize_t written = -1;
    do {
        written = write(pipe ? writer.nonblocking_fd : writer.fd, text, length);
    } while (written < 0 && errno == EINTR);
    if (written <= 0) {
        ++writer.dropped;
        return false;
    }
    writer.dropped = 0;
    return true;
}

void line_writer_close(line_writer &writer) {
    const std::lock_guard guard(writer.lock);
    if (writer.nonblocking_fd >= 0) close(writer.nonblocking_fd);
    writer.nonblocking_fd = -1;
    writer.fd = -1;
}
