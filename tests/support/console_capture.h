// console_capture.h -- the console or the run log written into a file a test reads back.
#pragma once

#include "output/console.h"
#include "support/kronfix_run.h"

#include <cstdio>
#include <filesystem>
#include <string>

// The console in a given mode, writing onto a temporary file instead of standard output.
class ConsoleCapture {
  public:
    explicit ConsoleCapture(ConsoleMode mode);
    ~ConsoleCapture();
    ConsoleCapture(ConsoleCapture const&) = delete;
    ConsoleCapture& operator=(ConsoleCapture const&) = delete;

    // What has reached the file so far, without flushing the console's buffer.
    std::string written();
    // Everything the console was given, its buffer flushed first.
    std::string bytes();

  private:
    std::FILE* file_;
};

// An open run log in a fresh directory (the current directory is switched there and back).
class RunLogCapture {
  public:
    RunLogCapture();
    ~RunLogCapture();
    RunLogCapture(RunLogCapture const&) = delete;
    RunLogCapture& operator=(RunLogCapture const&) = delete;

    // Closes the log and returns KRONFIX.LST.
    std::string bytes();

  private:
    TempDir dir_;
    std::filesystem::path previous_;
    bool open_ = false;
};

// Row `row` of the screen model, trailing blanks dropped.
std::string screen_row(int row);
