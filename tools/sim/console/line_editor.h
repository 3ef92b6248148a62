// The console's line editing on a terminal, with libedit: the prompt "sim> ", history (the arrow keys,
// kept in $XDG_STATE_HOME/zelktcp-sim/history or ~/.local/state/zelktcp-sim/history), completion of
// command names (Tab), and the simulator's output printed above the line being typed, which is drawn again
// below it. libedit is not thread-safe: only the console's thread calls these, and while it waits for a
// key the output hands it the lines (output/sim_output.h).
#pragma once
#include <memory>
#include <string>

struct line_editor;
struct line_editor_closer {
    // Saves the history and gives the terminal back as it was.
    void operator()(line_editor *editor) const;
};
using line_editor_ptr = std::unique_ptr<line_editor, line_editor_closer>;

// Edits lines typed on the terminal of standard input, drawn on standard output when it is a terminal, else
// on standard error when that is one; null when neither is, or standard input is not a terminal.
// `signal_fd` (signals_open) ends a wait for a key.
line_editor_ptr editor_open(int signal_fd);

enum class editor_result { line, end, signal };

// Shows the prompt and edits one line until Enter (a line, without its line feed), Ctrl-D on an empty line
// (end) or SIGINT or SIGTERM (signal).
editor_result editor_read(line_editor &editor, std::string &line);
