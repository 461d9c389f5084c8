// job_control.h -- a run on a terminal that the shell stops and continues, and a terminal
// whose size changes under it.
#pragma once

#include <csignal>
#include <termios.h>

// Set by the handlers and cleared by `take_job_control_events`: the one check the console
// makes per record.
extern volatile std::sig_atomic_t job_control_attention;

struct JobControlEvents {
    bool continued = false; // the terminal may show anything now: redraw all of it
    bool resized = false;
};

// Handles stop, continue and resize, each unless the caller ignored it. A stopped run puts
// back the keyboard settings it found, and a continued one its own, when in the foreground.
void start_job_control();
// The events since the last call.
JobControlEvents take_job_control_events();
// The settings a continued run puts back from now on (the key prompt's single-key mode while
// it waits, the run's own after).
void use_keyboard_settings(termios const& settings);
