// The built zelktcp-sim as the whole-program tests run it: a configuration built from its readers, a start
// on free ports (again on others when another program takes one first), commands written to its console,
// and waits for its lines and its end, each with a deadline. tests/support/sim_run.py is its Python twin.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/running_child.h"

// How long a start, a line or the end may take; only reached when the test fails, or on a loaded machine.
constexpr std::chrono::milliseconds sim_limit{20000};

// One [[readers]] table of the configuration.
struct sim_reader {
    int index = 0;
    uint16_t port = 0;  // 0: a port that is free at the start, picked again at each try
    std::string tables; // TOML after its index and port: reader_id, registers, [[readers.faults]]
};

// What a simulator is started with. The configuration file, sim.toml, holds `top`, the [keys] table when
// a key is given, then the readers' tables.
struct sim_options {
    std::vector<sim_reader> readers{sim_reader{}};
    std::string top;          // TOML before every table: security_policy, fault_seed, [security_policy]
    std::string operator_key; // not empty: [keys] operator_key, as written in the file
    std::string admin_key;    // not empty: [keys] admin_key
    std::string config_text;  // not empty: the whole file, written instead of the one built
    bool config = true;       // false: no configuration file (the arguments may name one)
    mode_t config_mode = 0600;
    std::string script;                 // not empty: written to script.txt and given with --script
    std::string http;                   // not empty: given with --http; the port it prints is read
    std::vector<std::string> arguments; // after --config, --script and --http
    environment_list environment;
    bool console = true; // standard input a pipe that commands are written to; false: /dev/null
    // The line the start waits for; "" for a run that is not waited for (one that ends by itself).
    std::string serving = "sim serving readers";
    // A program and its arguments that start the simulator, its path and arguments following them (a
    // shell that changes its standard input); empty: the simulator itself.
    std::vector<std::string> launcher;
};

// The options of a run with `arguments` alone: no configuration file, /dev/null as standard input, and no
// line waited for (a run that ends by itself).
sim_options sim_arguments_only(std::vector<std::string> arguments);

// The configuration file's text for `options`, the readers on `ports` (one for each, in order).
std::string sim_config_text(const sim_options &options, const std::vector<uint16_t> &ports);

// A simulator of the test, its output in sim.stdout and sim.stderr in the directory. It is stopped when it
// goes out of scope before it has ended, and a directory it made is removed then, unless the test has
// failed.
struct sim_run {
    std::string directory;       // the test's files; made by file() or start() when empty
    std::vector<uint16_t> ports; // ports[i]: the port of the options' reader i, once started
    uint16_t http_port = 0;      // with --http, the port it printed
    running_child child;

    sim_run() = default;
    sim_run(const sim_run &) = delete;
    sim_run &operator=(const sim_run &) = delete;
    ~sim_run();

    // Writes the files and starts the simulator; true once it prints options.serving (at once when that
    // is ""). A reader port that another program took first ends the simulator, which is then started
    // again on other free ports, a few times. False when it does not serve within sim_limit; err() says
    // why.
    bool start(const sim_options &options = {});
    // The directory, made when there is none yet, and the path of `name` in it.
    const std::string &folder();
    std::string file(const std::string &name);
    uint16_t port(size_t reader = 0) const { return ports.at(reader); }
    std::string endpoint(size_t reader = 0) const { return "127.0.0.1:" + std::to_string(port(reader)); }

    // Writes `lines` to the console, with a line end added when the last has none.
    bool command(const std::string &lines) const;
    // Closes the console's input.
    void close_console();
    // Waits until standard output (or standard error) holds `text`; false when it does not in time.
    bool wait_line(const std::string &text, std::chrono::milliseconds limit = sim_limit) const;
    bool wait_error(const std::string &text, std::chrono::milliseconds limit = sim_limit) const;
    std::string out() const;
    std::string err() const;

    // Ends it with quit and closes the console; its exit status, -1 when it did not end in time.
    int quit(std::chrono::milliseconds limit = sim_limit);
    // Waits for its end; its exit status, -1 when it did not end in time (it is then killed).
    int wait(std::chrono::milliseconds limit = sim_limit);
    // Ends it with SIGTERM and waits as wait does.
    int stop(std::chrono::milliseconds limit = sim_limit);

  private:
    // One try of the start; `picked` tells which readers' ports were picked here.
    bool start_once(const sim_options &options, const std::vector<bool> &picked, bool &port_taken);
    bool owns_directory_ = false;
};
