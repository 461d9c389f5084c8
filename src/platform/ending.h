// ending.h -- start-up, the failure trap, the beep and the ending of the program.
#pragma once

#include "platform/failure.h"
#include "platform/file_io.h"
#include "platform/file_open.h"

#include <cstdint>

enum class TrapState { disarmed, armed, handling };

// Prepares the process: Ctrl-C and Ctrl-\ stop having an effect, a vanished reader or a
// file-size limit no longer kills it, and the console is set up.
void start_up();

// Whether standard output was closed when the program started (it writes to /dev/null then).
bool standard_output_closed_at_start();

void arm_failure_trap();
TrapState failure_trap_state();

// The status a completed run ends with (an undo that left entries); 0 unless set.
void set_exit_status(std::uint8_t status);

// The single byte 7 on standard output.
void beep();

// Catches a failure that escaped the run: the trap's quiet ending for an ordinary failure
// while armed, the printed report for anything else.
[[noreturn]] void handle_failure(RunFailure const& failure);

// Prints the failure's message, sets the exit status to 255 and ends the program.
[[noreturn]] void report_failure(RunFailure const& failure);

// Closes what is still open, shows the key prompt after a printed failure and exits.
[[noreturn]] void end_program();

// Refuses a run file that another part of the run, or a standard stream, also writes to:
// closes it and raises 70, and first makes sure the streams that share it write nothing
// more, so not even the banner or the failure line lands in it.
// `rule` says which use refused it.
[[noreturn]] void refuse_file_in_use(int descriptor, FileUse use, std::string_view name,
                                     Location location, std::string_view rule);

// Called between two records with the number of records checked so far: after a stopping
// signal (SIGTERM, SIGHUP, ...) the program ends here, by that signal, with the log's lines
// written out and no summary.
void stop_if_signalled(std::int64_t records_checked);
// Called after the last such check, as the summary is about to be written: a stopping signal
// that comes later no longer ends the process by the signal, since the run has completed.
void let_run_complete();
