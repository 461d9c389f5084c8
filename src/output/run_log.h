// run_log.h -- the run log KRONFIX.LST: replaced on every run, written through a buffer.
#pragma once

#include "platform/failure.h"

#include <cstdint>
#include <string_view>

inline constexpr std::string_view LOG_FILE_NAME = "KRONFIX.LST";

// Opens the log for writing, creating it when absent, and takes its lock. An earlier log keeps
// its content until the first write-out after `begin_run_log`, which cuts it to length 0 first.
void open_run_log();
// The failure of taking the log's lock: 70 "another run holds the log" when it is held.
RunFailure lock_failure(int error, Location location);
// Takes the directory's lock, or raises its failure at `location`: 70 when another process
// holds it.
void lock_directory_or_fail(Location location);
// From here on the log is this run's: whenever the run ends, it holds what this run wrote and
// nothing of an earlier one. A run that stops before this leaves the earlier log as it was.
void begin_run_log();
// For a preview: the log's bytes go to standard output instead, through the same buffer.
inline constexpr std::string_view STANDARD_OUTPUT_NAME = "standard output";
void open_run_log_on_standard_output();
// Writes out the buffer (cutting the file if nothing was written yet) and closes the log.
void close_run_log();

// A repair whose detail line has just been written has been made: should the log lose that
// line, the end of the program says so.
void note_repair_logged(std::int64_t record_number);
// On standard error, the repairs made whose lines are not in KRONFIX.LST: those of a
// write-out that failed and was dropped, or all of them when the log was removed or replaced.
void tell_repairs_missing_from_log();

void run_log_write(std::string_view bytes);
// Bytes of 32 and above since the last carriage return.
int run_log_column();
