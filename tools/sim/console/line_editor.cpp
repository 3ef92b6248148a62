#include "console/line_editor.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/signals.h"
#include "commands/command_table.h"
#include "output/sim_output.h"

// `terminal_fd` is where the prompt and the typed line are drawn: standard output, which then also takes the
// simulator's lines from the console's thread (`takes_output`), or standard error when standard output goes
// elsewhere (a pipe into tee), which the writer keeps writing.
struct line_editor {
    EditLine *edit = nullptr;
    History *history = nullptr;
    int terminal_fd = STDOUT_FILENO;
    // The terminal of standard input opened again, non-blocking for the editor alone: Ctrl-C empties the
    // terminal's input between a poll and the read that follows it, and a blocking read would then wait
    // with the signal pending.
    int key_fd = STDIN_FILENO;
    bool takes_output = true;
    int signal_fd = -1;
    bool signalled = false;
    std::string history_path;
};

namespace {

const char prompt_text[] = "sim> ";
constexpr int history_size = 500;
constexpr mode_t state_directory_mode = 0700;
// Columns assumed when the terminal does not say.
constexpr int default_columns = 80;

char *prompt(EditLine * /*edit*/) {
    return const_cast<char *>(prompt_text);
}

line_editor &editor_of(EditLine *edit) {
    void *data = nullptr;
    el_get(edit, EL_CLIENTDATA, &data);
    return *static_cast<line_editor *>(data);
}

// Writes all of `text` to the terminal, which may make the console's thread wait.
void write_terminal(const line_editor &editor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(editor.terminal_fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<size_t>(written));
    }
}

// Clears the prompt and the line being typed, from the prompt's row down, leaving the cursor at its start.
void clear_input(EditLine *edit) {
    const LineInfo *typed = el_line(edit);
    int columns = 0;
    if (el_get(edit, EL_GETTC, "co", &columns, nullptr) != 0 || columns <= 0) columns = default_columns;
    const auto before_cursor =
        static_cast<size_t>(std::strlen(prompt_text)) + static_cast<size_t>(typed->cursor - typed->buffer);
    const size_t rows_up = before_cursor / static_cast<size_t>(columns);
    std::string text;
    if (rows_up > 0) text += "\033[" + std::to_string(rows_up) + "A";
    text += "\r\033[J";
    write_terminal(editor_of(edit), text);
}

// Prints the lines waiting above the line being typed, then draws the prompt and the line again.
void show_output(EditLine *edit) {
    output_console_woken();
    char batch[output_batch_bytes];
    bool cleared = false;
    for (size_t length = output_take(batch); length > 0; length = output_take(batch)) {
        if (!cleared) clear_input(edit);
        cleared = true;
        write_terminal(editor_of(edit), std::string_view(batch, length));
    }
    if (cleared) el_set(edit, EL_REFRESH);
}

// libedit's source of keys: one byte of standard input at a time, while the lines put meanwhile are shown
// and a signal ends the line.
int read_key(EditLine *edit, wchar_t *key) {
    line_editor &editor = editor_of(edit);
    for (;;) {
        // poll passes over a negative descriptor: the lines are not waited for when they go elsewhere.
        pollfd waiting[3] = {{editor.key_fd, POLLIN, 0},
                             {editor.signal_fd, POLLIN, 0},
                             {editor.takes_output ? output_console_wake() : -1, POLLIN, 0}};
        if (poll(waiting, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if ((waiting[1].revents & POLLIN) != 0 && signals_wait(editor.signal_fd, 0)) {
            editor.signalled = true;
            return -1;
        }
        if ((waiting[2].revents & POLLIN) != 0) show_output(edit);
        if (waiting[0].revents == 0) continue;
        unsigned char byte = 0;
        const ssize_t count = read(editor.key_fd, &byte, 1);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count <= 0) return count == 0 ? 0 : -1;
        *key = static_cast<wchar_t>(byte);
        return 1;
    }
}

// Tab: completes the command name being typed, as far as the names that fit agree, or lists them.
unsigned char complete(EditLine *edit, int /*key*/) {
    const LineInfo *typed = el_line(edit);
    const std::string_view before(typed->buffer, static_cast<size_t>(typed->cursor - typed->buffer));
    if (before.find_first_of(" \t") != std::string_view::npos) return CC_ERROR;
    const std::vector<std::string_view> names = command_names_starting(before);
    if (names.empty()) return CC_ERROR;
    size_t agreed = names.front().size();
    for (const auto name : names) {
        size_t same = 0;
        while (same < agreed && same < name.size() && name[same] == names.front()[same])
            ++same;
        agreed = same;
    }
    if (agreed > before.size() || names.size() == 1) {
        std::string rest(names.front().substr(before.size(), agreed - before.size()));
        if (names.size() == 1) rest += ' ';
        el_insertstr(edit, rest.c_str());
        return CC_REFRESH;
    }
    std::string list = "\n";
    for (const auto name : names)
        list += (list.size() > 1 ? "  " : "") + std::string(name);
    list += "\n";
    write_terminal(editor_of(edit), list);
    el_set(edit, EL_REFRESH);
    return CC_REFRESH;
}

// $XDG_STATE_HOME/zelktcp-sim, else ~/.local/state/zelktcp-sim, made when missing; empty when neither
// can be found or made.
std::string history_directory() {
    const char *state_home = std::getenv("XDG_STATE_HOME");
    const char *home = std::getenv("HOME");
    std::string base;
    std::vector<std::string> to_make;
    if (state_home != nullptr && state_home[0] == '/') {
        base = state_home;
    } else if (home != nullptr && home[0] == '/') {
        base = std::string(home) + "/.local";
        to_make.push_back(base);
        base += "/state";
    } else {
        return {};
    }
    to_make.push_back(base);
    to_make.push_back(base + "/zelktcp-sim");
    for (const auto &directory : to_make) {
        if (mkdir(directory.c_str(), state_directory_mode) != 0 && errno != EEXIST) return {};
    }
    return to_make.back();
}

} // namespace

void line_editor_closer::operator()(line_editor *editor) const {
    HistEvent event{};
    if (!editor->history_path.empty()) history(editor->history, &event, H_SAVE, editor->history_path.c_str());
    el_end(editor->edit);
    history_end(editor->history);
    if (editor->key_fd != STDIN_FILENO) close(editor->key_fd);
    delete editor;
}

line_editor_ptr editor_open(int signal_fd) {
    if (isatty(STDIN_FILENO) != 1) return nullptr;
    const bool on_stdout = isatty(STDOUT_FILENO) == 1;
    if (!on_stdout && isatty(STDERR_FILENO) != 1) return nullptr;
    History *history_kept = history_init();
    EditLine *edit = el_init("zelktcp-sim", stdin, on_stdout ? stdout : stderr, stderr);
    if (history_kept == nullptr || edit == nullptr) {
        if (edit != nullptr) el_end(edit);
        if (history_kept != nullptr) history_end(history_kept);
        return nullptr;
    }
    line_editor_ptr editor(new line_editor);
    editor->signal_fd = signal_fd;
    editor->terminal_fd = on_stdout ? STDOUT_FILENO : STDERR_FILENO;
    editor->takes_output = on_stdout;
    const int key_fd = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (key_fd >= 0) editor->key_fd = key_fd;
    editor->history = history_kept;
    editor->edit = edit;
    HistEvent event{};
    history(editor->history, &event, H_SETSIZE, history_size);
    history(editor->history, &event, H_SETUNIQUE, 1);
    const std::string directory = history_directory();
    if (!directory.empty()) {
        editor->history_path = directory + "/history";
        history(editor->history, &event, H_LOAD, editor->history_path.c_str());
    }
    el_set(edit, EL_CLIENTDATA, editor.get());
    el_set(edit, EL_EDITOR, "emacs");
    el_set(edit, EL_PROMPT, prompt);
    el_set(edit, EL_HIST, history, editor->history);
    el_set(edit, EL_GETCFN, read_key);
    // Wide strings, which libedit keeps as they are: it copies narrow ones and never frees the copies.
    el_wset(edit, EL_ADDFN, L"sim-complete", L"complete a command name", complete);
    el_set(edit, EL_BIND, "^I", "sim-complete", nullptr);
    // The user's ~/.editrc, as every libedit program reads it.
    el_source(edit, nullptr);
    return editor;
}

editor_result editor_read(line_editor &editor, std::string &line) {
    if (editor.takes_output) {
        // The lines put while the last command ran go out before the prompt.
        output_to_console(true);
        char batch[output_batch_bytes];
        for (size_t length = output_take(batch); length > 0; length = output_take(batch))
            write_terminal(editor, std::string_view(batch, length));
    }
    el_resize(editor.edit);
    int count = 0;
    const char *text = el_gets(editor.edit, &count);
    if (editor.takes_output) output_to_console(false);
    if (editor.signalled) {
        editor.signalled = false;
        write_terminal(editor, "\n");
        return editor_result::signal;
    }
    if (text == nullptr || count <= 0) {
        write_terminal(editor, "\n");
        return editor_result::end;
    }
    line.assign(text, static_cast<size_t>(count));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) {
        HistEvent event{};
        history(editor.history, &event, H_ENTER, line.c_str());
    }
    return editor_result::line;
}
