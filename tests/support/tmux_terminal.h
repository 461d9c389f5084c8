// tmux_terminal.h -- the program on a real terminal emulator: a detached tmux pane of a
// fixed size, read back with capture-pane.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct PaneCursor {
    int row = 0;    // 1-based
    int column = 0; // 1-based
};

class TmuxTerminal {
  public:
    // Starts `command` (a shell command line) in `dir` on a pane of columns x rows. The
    // pane stays after the command ends (the command is followed by a long sleep), and the
    // command's exit status lands in the file "exit-status" of `dir`.
    TmuxTerminal(std::filesystem::path const& dir, std::string const& command, int columns = 80,
                 int rows = 25);
    ~TmuxTerminal();
    TmuxTerminal(TmuxTerminal const&) = delete;
    TmuxTerminal& operator=(TmuxTerminal const&) = delete;

    // The visible rows, each padded with spaces to the pane's width.
    std::vector<std::string> screen();
    PaneCursor cursor();
    // tmux key names (words of a tmux command line), or literal text typed as it stands.
    void send_keys(std::string const& keys, bool literal = false);
    // Waits until the command has ended; its exit status, or nothing on a time-out.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until some row holds `text`.
    bool wait_for_text(std::string const& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

  private:
    std::string tmux(std::string const& arguments);
    std::string socket_;
    std::filesystem::path dir_;
    int columns_;
};
