// key_prompt.cpp -- waiting for one key on the terminal after a printed failure.
#include "platform/key_prompt.h"

#include "output/console.h"
#include "platform/job_control.h"
#include "platform/signals.h"

#include <cerrno>
#include <ctime>
#include <termios.h>
#include <unistd.h>

namespace {

// Keys typed while the message appears must not end the wait at once.
constexpr long PAUSE_NANOSECONDS = 250'000'000;

void pause_briefly() {
    timespec remaining{0, PAUSE_NANOSECONDS};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR && stop_signal() == 0) {
    }
}

} // namespace

void show_key_prompt() {
    standard_output_write("\r\nHit any key to return to system");
    standard_output_flush();

    termios found{};
    bool const have_terminal = tcgetattr(STDIN_FILENO, &found) == 0;
    if (have_terminal) {
        termios single_key = found;
        single_key.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
        single_key.c_cc[VMIN] = 1;
        single_key.c_cc[VTIME] = 0;
        use_keyboard_settings(single_key); // what a stop and continue must give back
        set_terminal_attributes(single_key);
    }
    pause_briefly();
    tcflush(STDIN_FILENO, TCIFLUSH);
    char key = 0;
    // A stopping signal ends the wait; the ending then ends the program by it.
    while (stop_signal() == 0 && read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
    tcflush(STDIN_FILENO, TCIFLUSH);
    if (have_terminal) {
        use_keyboard_settings(found);
        set_terminal_attributes(found);
    }
    standard_output_write("\r\n");
    standard_output_flush();
}
