// standard_output.cpp -- the buffered byte stream behind the console and the beep.
#include "output/standard_output.h"

#include "platform/signals.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// Large enough that a redirected run makes few system calls, small enough to stay cheap.
constexpr std::size_t BUFFER_SIZE = 64 * 1024;

std::array<char, BUFFER_SIZE> buffer;
std::size_t used = 0;
int target = STDOUT_FILENO;
bool broken = false; // a reader that went away: the rest of the output has nowhere to go
int lost_error = 0;  // why output was lost, when not for a reader that went away
bool held = false;   // not yet known not to be a file of the run

void write_all(char const* data, std::size_t size) {
    while (size > 0 && !broken) {
        ssize_t const count = ::write(target, data, size);
        if (count > 0) {
            data += count;
            size -= static_cast<std::size_t>(count);
            // A write cut short by a stop is not continued: the rest could wait for ever.
            if (size > 0 && stop_signal() != 0) {
                broken = true;
            }
        } else if (count < 0 && errno == EINTR && stop_signal() == 0) {
            continue;
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stop_signal() == 0) {
            pollfd waiting{target, POLLOUT, 0};
            ::poll(&waiting, 1, -1);
        } else {
            // The console raises no failure: the repair goes on without its display. A run
            // asked to stop does not wait for a reader that has stopped reading.
            broken = true;
            int const error = count < 0 ? errno : EIO;
            // A closed stream (one that could not even be refilled from /dev/null) was the
            // caller's choice, like a reader that left.
            if (error != EPIPE && error != EBADF && error != EINTR && error != EAGAIN &&
                error != EWOULDBLOCK && lost_error == 0) {
                lost_error = error;
            }
        }
    }
}

// A count of the redirected run is two short texts: copied in line, they cost no call.
constexpr std::size_t SHORT_TEXT = 16;

void copy_short(char* into, char const* from, std::size_t size) {
    if (size >= 8) { // two halves that may overlap
        std::memcpy(into, from, 8);
        std::memcpy(into + size - 8, from + size - 8, 8);
    } else if (size >= 4) {
        std::memcpy(into, from, 4);
        std::memcpy(into + size - 4, from + size - 4, 4);
    } else {
        for (std::size_t index = 0; index < size; ++index) {
            into[index] = from[index];
        }
    }
}

} // namespace

void output_stream_target(int descriptor) {
    output_stream_flush();
    target = descriptor;
    broken = false;
}

namespace {

[[gnu::noinline]] void write_through_buffer(std::string_view bytes) {
    if (held && bytes.size() > buffer.size() - used) {
        // Only the banner comes before the checks that release the stream.
        bytes = bytes.substr(0, buffer.size() - used);
    }
    if (bytes.size() > buffer.size() - used) {
        output_stream_flush();
        if (bytes.size() > buffer.size()) {
            write_all(bytes.data(), bytes.size());
            return;
        }
    }
    std::memcpy(buffer.data() + used, bytes.data(), bytes.size());
    used += bytes.size();
}

} // namespace

void output_stream_write(std::string_view bytes) {
    if (bytes.size() <= SHORT_TEXT && bytes.size() <= buffer.size() - used) [[likely]] {
        copy_short(buffer.data() + used, bytes.data(), bytes.size());
        used += bytes.size();
        return;
    }
    write_through_buffer(bytes);
}

int output_stream_lost_error() {
    return lost_error;
}

void output_stream_abandon() {
    used = 0;
    broken = true;
    held = false;
}

void output_stream_hold() {
    held = true;
}

void output_stream_release() {
    held = false;
}

bool output_stream_held() {
    return held;
}

void output_stream_flush() {
    if (held) {
        return;
    }
    write_all(buffer.data(), used);
    used = 0;
}
