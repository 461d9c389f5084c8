// console_capture.cpp -- the capture files behind the console and run log tests.
#include "support/console_capture.h"

#include "output/run_log.h"
#include "output/standard_output.h"

#include <stdexcept>
#include <unistd.h>

// Sends the console or the run log into a file and hands the bytes back to a test. Each
// constructor changes process-wide state, the console's descriptor or the current directory, and
// the matching destructor puts it back, so captures of one kind share that state.
ConsoleCapture::ConsoleCapture(ConsoleMode mode) : file_(std::tmpfile()) {
    if (file_ == nullptr) {
        throw std::runtime_error("cannot make a temporary file");
    }
    console_start_mode(mode, fileno(file_));
}

ConsoleCapture::~ConsoleCapture() {
    // Anything still buffered goes to the file, not to the test's own standard output.
    output_stream_flush();
    console_start_mode(ConsoleMode::stream, STDOUT_FILENO);
    std::fclose(file_);
}

std::string ConsoleCapture::written() {
    std::string result;
    char chunk[4096];
    off_t offset = 0;
    for (;;) {
        // Reading at an explicit offset leaves alone the file position that the console's writes
        // share, so a read midway does not move later output.
        ssize_t const count = ::pread(fileno(file_), chunk, sizeof chunk, offset);
        if (count <= 0) {
            return result;
        }
        result.append(chunk, static_cast<std::size_t>(count));
        offset += count;
    }
}

std::string ConsoleCapture::bytes() {
    output_stream_flush();
    return written();
}

RunLogCapture::RunLogCapture() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path);
    open_run_log();
    begin_run_log();
    open_ = true;
}

RunLogCapture::~RunLogCapture() {
    if (open_) {
        close_run_log();
    }
    std::filesystem::current_path(previous_);
}

std::string RunLogCapture::bytes() {
    // A second call only reads the file again, and the destructor then has nothing left to close.
    if (open_) {
        close_run_log();
        open_ = false;
    }
    return read_file(dir_ / std::string(LOG_FILE_NAME));
}

std::string screen_row(int row) {
    std::string text;
    for (int column = 1; column <= SCREEN_COLUMNS; ++column) {
        text += console_cell(row, column);
    }
    // A blank row finds nothing, and npos + 1 wraps to 0, which gives an empty text.
    return text.substr(0, text.find_last_not_of(' ') + 1);
}
