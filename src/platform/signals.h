// signals.h -- what the keyboard and the environment may do to the running program.
#pragma once

#include <termios.h>

// A closed reader of standard output must not kill the program, --help included.
void ignore_broken_pipes();

// Ctrl-C and Ctrl-\ are ignored, and on a terminal typed keys are neither echoed nor
// allowed to flush its output; a closed reader and the file-size limit stop killing us.
void quiet_keyboard_and_signals(bool stdin_is_console);
// Puts the terminal's keyboard settings back; the signals stay as they are until the exit.
void restore_keyboard_and_signals();
// Whether our process group is the terminal's foreground job.
bool in_foreground();
// tcsetattr on standard input, not stopped if we are moved to the background meanwhile.
int set_terminal_attributes(termios const& attributes);
// The keyboard settings found at start; false when the run left the terminal's as they were.
bool run_keyboard_settings(termios& found);
