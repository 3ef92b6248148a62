// The virtual size of a process serving 64 readers with 64 hosts in session: zelktcp-sim, and a program
// that loads the library with dlopen. glibc gives each thread that calls malloc an arena of 64 MiB of address
// space, so a callback or a thread-local variable that allocates on the library's 65 threads shows here as
// gigabytes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zelktcp/host.h>

#include "proc_status.h"
#include "support/child_process.h"
#include "support/free_port.h"

namespace {

using namespace std::chrono_literals;
using namespace zelktcp_host;

constexpr int reader_count = 64;
constexpr long growth_limit_kib = 256 * 1024;
constexpr auto start_limit = 20s;
constexpr auto host_limit = 10s;
constexpr auto end_limit = 20s;

// A started embedder: the readers' ports and its virtual size before the hosts came.
struct serving_process {
    child_process process;
    std::vector<uint16_t> ports;
    long baseline_kib = -1; // the dlopen embedder: before it loaded the library; the simulator: serving
    std::string baseline_from;
};

// Test programs running in parallel pick free ports too; a port taken between the pick and the start ends
// the simulator at once, and it is started again on other ports.
constexpr int start_attempts = 3;
constexpr auto look_interval = 10ms;

enum class start_result { serving, port_taken, no_answer };

// Waits until the simulator serves or says a port cannot be used; it has ended unless it serves.
start_result simulator_serves(child_process &process) {
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_text_file(process.stdout_path).find("sim serving readers") != std::string::npos)
            return start_result::serving;
        if (read_text_file(process.stderr_path).find("cannot be used") != std::string::npos) {
            child_wait(process, end_limit);
            return start_result::port_taken;
        }
        std::this_thread::sleep_for(look_interval);
    }
    child_stop(process, end_limit);
    return start_result::no_answer;
}

bool start_simulator(const std::string &directory, serving_process &serving) {
    for (int attempt = 0; attempt < start_attempts; ++attempt) {
        std::string config;
        serving.ports.clear();
        for (int reader = 0; reader < reader_count; ++reader) {
            serving.ports.push_back(free_tcp_port());
            config += "[[readers]]\nindex = " + std::to_string(reader) +
                      "\nport = " + std::to_string(serving.ports.back()) + "\n";
        }
        write_text_file(directory + "/sim.toml", config);
        // Standard input is /dev/null: the console ends and the simulator serves until SIGTERM.
        if (!child_start(ZELKTCP_SIM_PATH, {"--config", directory + "/sim.toml"}, {}, false, directory, "sim",
                         serving.process))
            return false;
        const start_result started = simulator_serves(serving.process);
        if (started == start_result::no_answer) return false;
        if (started == start_result::serving) {
            serving.baseline_kib = status_field("VmSize", serving.process.pid);
            serving.baseline_from = "serving, before any host";
            return true;
        }
    }
    return false;
}

bool start_dlopen_embedder(const std::string &directory, serving_process &serving) {
    if (!child_start(ZELKTCP_DLOPEN_EMBEDDER_PATH, {ZELKTCP_LIBRARY_PATH, std::to_string(reader_count)}, {},
                     false, directory, "embedder", serving.process) ||
        !wait_for_text(serving.process.stderr_path, "\n", start_limit)) {
        return false;
    }
    std::istringstream ready(read_text_file(serving.process.stderr_path));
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
    bool (*start)(const std::string &directory, serving_process &serving);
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
        const std::string directory = make_test_directory();
        serving_process serving;
        ASSERT_TRUE(c.start(directory, serving)) << read_text_file(serving.process.stderr_path);
        ASSERT_GT(serving.baseline_kib, 0);
        std::vector<std::unique_ptr<connection>> hosts;
        const std::string failed = open_sessions(serving.ports, hosts);
        EXPECT_EQ("", failed);

        const long vm_kib = status_field("VmSize", serving.process.pid);
        long reserved_kib = 0;
        long reserved_count = 0;
        reserved_regions(serving.process.pid, reserved_kib, reserved_count);
        EXPECT_LT(vm_kib - serving.baseline_kib, growth_limit_kib)
            << "virtual size " << vm_kib << " kB with " << hosts.size() << " hosts, " << serving.baseline_kib
            << " kB " << serving.baseline_from << "; " << reserved_count
            << " inaccessible reserves of 1 MiB or more (malloc arenas), " << reserved_kib << " kB";

        hosts.clear();
        EXPECT_EQ(0, child_stop(serving.process, end_limit));
        remove_test_directory(directory);
    }
}

} // namespace
