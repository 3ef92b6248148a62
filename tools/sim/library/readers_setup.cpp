#include "library/readers_setup.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zelktcp/zelktcp_rdr_simul.h>

#include "library/library_feeds.h"

namespace {

// Binds the port as the library does (any address, address reuse), so that a port held by another
// program is named before any reader starts or after the library refused to start; "" when the port is
// free.
std::string port_problem(uint16_t port) {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::strerror(errno);
    const int reuse = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    std::string problem;
    if (bind(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        problem = std::strerror(errno);
    close(probe);
    return problem;
}

// Sets `error` for the first enabled reader whose port cannot be bound; false when every port binds.
bool port_taken(std::string &error) {
    for (int reader = 0; reader < ZELKTCP_MAX_READERS; ++reader) {
        ZelkTcp_ReaderStatus status{};
        if (ZelkTcp_GetReaderStatus(static_cast<unsigned char>(reader), &status) != 1 || status.port == 0)
            continue;
        const std::string problem = port_problem(status.port);
        if (!problem.empty()) {
            error = "port " + std::to_string(status.port) + " of reader " + std::to_string(reader) +
                    " cannot be used: " + problem;
            return true;
        }
    }
    return false;
}

} // namespace

bool readers_configure(const sim_config &config, bool colour, std::string &error) {
    if (ZelkTcp_InitReaderLibrary() != 1) {
        error = "the reader library could not be initialised";
        return false;
    }
    if (ZelkTcp_SetSecuritySettings(config.operator_key.data(), config.admin_key.data(),
                                    config.security_policy) != 1) {
        error = "the library refused the security settings";
        return false;
    }
    if (config.fault_seed && ZelkTcp_SetFaultSeed(*config.fault_seed) != 1) {
        error = "the library refused the fault seed";
        return false;
    }
    if (!feeds_open(colour)) {
        error = "the library refused the callbacks";
        return false;
    }
    for (const auto &reader : config.readers) {
        const std::string name = "reader " + std::to_string(reader.index);
        if (ZelkTcp_EnableReader(reader.index, reader.port) != 1) {
            error = "the library refused to enable " + name + " on port " + std::to_string(reader.port);
            return false;
        }
        if (ZelkTcp_SetReaderId(reader.index, reader.reader_id.data()) != 1) {
            error = "the library refused the reader ID of " + name;
            return false;
        }
        for (const auto &setting : reader.registers) {
            // An empty value (it clears 0xA2 or 0xA3) still needs a pointer: null is refused.
            const unsigned char nothing = 0;
            const unsigned char *data = setting.value.empty() ? &nothing : setting.value.data();
            if (ZelkTcp_ReaderPushConfig(reader.index, setting.number, data,
                                         static_cast<unsigned char>(setting.value.size())) != 1) {
                error = "the library refused a register of " + name;
                return false;
            }
        }
        for (size_t number = 0; number < reader.faults.size(); ++number) {
            if (ZelkTcp_AddReaderFault(reader.index, &reader.faults[number].fault) != 1) {
                error = "the library refused fault " + std::to_string(number + 1) + " of " + name;
                return false;
            }
        }
    }
    return true;
}

bool readers_start_first(std::string &error) {
    if (port_taken(error)) return false;
    return readers_start_explained(error);
}

bool readers_start_explained(std::string &error) {
    if (ZelkTcp_ReadersStart() == 1) return true;
    if (!port_taken(error)) error = "the readers could not be started";
    return false;
}
