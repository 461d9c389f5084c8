// tmux_terminal.cpp -- a private tmux server per terminal, driven through its commands. Its
// socket lives in a directory of its own, so that the server is killed and the socket
// removed with the terminal and nothing is left in tmux's shared socket directory.
#include "support/tmux_terminal.h"

#include "support/kronfix_run.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

// Makes one shell word of any text. A single quote cannot stand inside single quotes, so each one
// closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(std::string const& text) {
    std::string result = "'";
    for (char const byte : text) {
        result += byte == '\'' ? std::string("'\\''") : std::string(1, byte);
    }
    return result + "'";
}

} // namespace

TmuxTerminal::TmuxTerminal(std::filesystem::path const& dir, std::string const& command,
                           int columns, int rows)
    : dir_(dir), columns_(columns) {
    char const* base = std::getenv("TMUX_TMPDIR");
    // An empty variable counts as unset, so the search goes on to TMPDIR and then /tmp.
    if (base == nullptr || *base == '\0') {
        base = std::getenv("TMPDIR");
    }
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kronfix-tmux-XXXXXX";
    // mkdtemp replaces the X's in place, so afterwards `pattern` names the new directory.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a directory for the tmux socket");
    }
    socket_ = pattern + "/socket";
    write_file(dir / ".tmux.conf", "set -g status off\nset -g history-limit 0\n");
    // A status left by an earlier terminal in the same directory would make wait_for_exit return
    // at once.
    std::filesystem::remove(dir / "exit-status");
    // The status is written under another name and then renamed, so wait_for_exit cannot see an
    // empty file, on which std::stoi would throw. The sleep keeps the last screen readable for ten
    // minutes.
    std::string const line = "cd " + quoted(dir.string()) + " && { " + command +
                             "; echo $? > exit-status.tmp; mv exit-status.tmp exit-status; " +
                             "exec sleep 600; }";
    // `line` already holds a quoted directory and is quoted again as a whole: popen's shell strips
    // the outer layer, and the shell that tmux starts handles the inner one.
    tmux("-f " + quoted((dir / ".tmux.conf").string()) + " new-session -d -s run -x " +
         std::to_string(columns) + " -y " + std::to_string(rows) + " " + quoted(line));
}

TmuxTerminal::~TmuxTerminal() {
    // The server is reached through its socket, so it must be killed before the directory is
    // removed.
    tmux("kill-server");
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(socket_).parent_path(), ignored);
}

// Error text and exit status are dropped, so a failed tmux command looks like one that printed
// nothing; only a failing popen throws.
std::string TmuxTerminal::tmux(std::string const& arguments) {
    std::string const command =
        "tmux -S " + quoted(std::string(socket_)) + " " + arguments + " 2>/dev/null";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run tmux");
    }
    std::string output;
    char chunk[4096];
    while (std::size_t const count = std::fread(chunk, 1, sizeof chunk, pipe)) {
        output.append(chunk, count);
    }
    pclose(pipe);
    return output;
}

std::vector<std::string> TmuxTerminal::screen() {
    std::istringstream lines(tmux("capture-pane -p -t run"));
    std::vector<std::string> rows;
    for (std::string row; std::getline(lines, row);) {
        // capture-pane leaves out trailing spaces. In an 80-column pane a row "OK" gets 78 spaces
        // back. The width is counted in bytes, so a row with multi-byte characters can come out
        // short or cut.
        row.resize(static_cast<std::size_t>(columns_), ' ');
        rows.push_back(row);
    }
    return rows;
}

PaneCursor TmuxTerminal::cursor() {
    std::istringstream position(tmux("display -p -t run '#{cursor_x} #{cursor_y}'"));
    PaneCursor cursor;
    position >> cursor.column >> cursor.row;
    // tmux counts from 0, so its "0 0" becomes row 1, column 1. Empty output gives the same
    // position.
    ++cursor.column;
    ++cursor.row;
    return cursor;
}

// Key names are left unquoted so that the shell splits them: "Up Enter" sends two keys.
void TmuxTerminal::send_keys(std::string const& keys, bool literal) {
    // Literal text is typed as it stands; key names pass through as tmux words.
    tmux(std::string("send-keys -t run ") + (literal ? "-l " + quoted(keys) : keys));
}

// Polls every 20 ms. A timeout of zero returns nothing without looking at the file.
std::optional<int> TmuxTerminal::wait_for_exit(std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(dir_ / "exit-status")) {
            return std::stoi(read_file(dir_ / "exit-status"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Searches row by row, so text wrapped over two rows is not found. Each round runs a tmux command,
// so the wait can overrun the timeout slightly.
bool TmuxTerminal::wait_for_text(std::string const& text, std::chrono::milliseconds timeout) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto const& row : screen()) {
            if (row.find(text) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
