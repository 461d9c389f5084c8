// fuzz_input.h -- what the in-process fuzz targets share: reading an input front to back,
// a scratch directory for the run log, the console captured in memory, and the report of
// a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Reads from the front, so a hand-made seed reads in the order it was written. Past the
// end every read gives zeros.
class InputReader {
  public:
    InputReader(std::uint8_t const* data, std::size_t size)
        : bytes_(reinterpret_cast<char const*>(data), size) {}
    bool empty() const { return bytes_.empty(); }
    std::uint8_t byte();
    std::uint32_t word(); // little-endian
    std::string_view take(std::size_t count);

  private:
    std::string_view bytes_;
};

// Prints what was found and aborts, so that libFuzzer keeps the input.
[[noreturn]] void finding(std::string_view what, std::string const& detail);
void expect_equal(std::string_view what, std::string_view expected, std::string_view actual);

// Makes a private directory under TMPDIR the current one, so that the run log opens there;
// it is made on the first call and removed at exit. Leaving it goes back to the directory
// the fuzzer was started in, where libFuzzer reads and writes inputs by relative paths.
void enter_scratch_directory();
void leave_scratch_directory();
// The bytes of KRONFIX.LST in the current directory.
std::string read_run_log();

// The console as a plain stream into memory.
void start_console_capture();
// Everything written since the capture started.
std::string captured_console();
