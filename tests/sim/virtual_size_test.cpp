// The virtual size of a process serving 64 readers with 64 hosts in session: zelktcp-sim, and a program
// that loads the library with dlopen. glibc gives each thread that calls malloc an arena of 64 MiB of address
// space, so a callback or a thread-local variable that allocates on the library's 65 threads shows here as
// gigabytes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <zelktcp/host.h>

#include "proc_status.h"
#include "support/sim_run.h"

namespace {

using namespace std::chrono_literals;
using namespace zelktcp_host;

constexpr int reader_count = 64;
constexpr long growth_limit_kib = 256 * 1024;
constexpr auto start_limit = 20s;
constexpr auto host_limit = 10s;
constexpr auto end_limit = 20s;

// A started embedder, the simulator or the dlopen embedder: the readers' ports and its virtual size before
// the hosts came.
struct serving_process {
    std::string directory;
    sim_run sim;
    running_child embedder{end_limit};
    pid_t pid = -1;
    std::vector<uint16_t> ports;
    long baseline_kib = -1; // the dlopen embedder: before it loaded the library; the simulator: serving
    std::string baseline_from;
};

bool start_simulator(serving_process &serving) {
    sim_options options;
    options.readers.clear();
    for (int reader = 0; reader < reader_count; ++reader)
        options.readers.push_back({reader, 0, ""});
    // Standard input is /dev/null: the console ends and the simulator serves until SIGTERM.
    options.console = false;
    serving.sim.directory = serving.directory;
    if (!serving.sim.start(options)) return false;
    serving.pid = serving.sim.child.process.pid;
    serving.ports = serving.sim.ports;
    serving.baseline_kib = status_field("VmSize", serving.pid);
    serving.baseline_from = "serving, before any host";
    return true;
}

bool start_dlopen_embedder(serving_process &serving) {
    child_process &process = serving.embedder.process;
    if (!child_start(ZELKTCP_DLOPEN_EMBEDDER_PATH, {ZELKTCP_LIBRARY_PATH, std::to_string(reader_count)}, {},
                     false, serving.directory, "embedder", process) ||
        !wait_for_text(process.stderr_path, "\n", start_limit)) {
        return false;
    }
    serving.pid = process.pid;
    std::istringstream ready(read_text_file(process.stderr_path));
    std::string word;
    if (!(ready >> word >> word >> word >> serving.baseline_kib >> word) || word != "ports") return false;
    unsigned port = 0;
    while (ready >> port)
        serving.ports.push_back(static_cast<uint16_t>(port));
    serving.baseline_from = "before it loaded the library";
    return serving.ports.size() == reader_count;
}

// A plain session with every reader, each step taken by all hosts before the next so that the readers'
// turns serve them together; in session once each reader has echoed a keep-alive. "" or what failed.
std::string open_sessions(const std::vector<uint16_t> &ports,
                          std::vector<std::unique_ptr<connection>> &hosts) {
    for (const uint16_t port : ports) {
        hosts.push_back(std::make_unique<connection>());
        if (open_connection(*hosts.back(), "127.0.0.1", port, host_limit) != status::ok)
            return "connect to " + std::to_string(port) + ": " + hosts.back()->error;
    }
    for (auto &host : hosts) {
        if (receive_helo(*host, host_limit) != status::ok) return "HELO: " + host->error;
    }
    for (auto &host : hosts) {
        if (start_plain_session(*host, host_limit) != status::ok ||
            send_keep_alive(*host, host_limit) != status::ok)
            return "HELO-OK and keep-alive: " + host->error;
    }
    for (auto &host : hosts) {
        block echo;
        if (receive_block(*host, echo, host_limit) != status::ok) return "echo: " + host->error;
        if (!is_keep_alive(echo)) return "no echo: " + hex_text(echo.data());
    }
    return "";
}

struct embedder_case {
    const char *name;
    bool (*start)(serving_process &serving);
};

TEST(virtual_size_test, sixty_four_readers_in_session_grow_it_by_less_than_256_mib) {
#ifdef ZELKTCP_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space for themselves";
#endif
    const embedder_case cases[] = {
        {"zelktcp-sim, callbacks printing every line", start_simulator},
        {"the shared library loaded with dlopen", start_dlopen_embedder},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        serving_process serving;
        serving.directory = make_test_directory();
        ASSERT_TRUE(c.start(serving))
            << serving.sim.err() << read_text_file(serving.embedder.process.stderr_path);
        ASSERT_GT(serving.baseline_kib, 0);
        std::vector<std::unique_ptr<connection>> hosts;
        const std::string failed = open_sessions(serving.ports, hosts);
        EXPECT_EQ("", failed);

        const long vm_kib = status_field("VmSize", serving.pid);
        long reserved_kib = 0;
        long reserved_count = 0;
        reserved_regions(serving.pid, reserved_kib, reserved_count);
        EXPECT_LT(vm_kib - serving.baseline_kib, growth_limit_kib)
            << "virtual size " << vm_kib << " kB with " << hosts.size() << " hosts, " << serving.baseline_kib
            << " kB " << serving.baseline_from << "; " << reserved_count
            << " inaccessible reserves of 1 MiB or more (malloc arenas), " << reserved_kib << " kB";

        hosts.clear();
        EXPECT_EQ(0, serving.sim.child.running() ? serving.sim.stop(end_limit) : serving.embedder.stop());
        remove_test_directory(serving.directory);
    }
}

} // namespace
