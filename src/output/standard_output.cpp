// standard_output.cpp -- the buffered byte stream behind the console and the beep.
#include "output/standard_output.h"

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

void write_all(char const* data, std::size_t size) {
    while (size > 0 && !broken) {
        ssize_t const count = ::write(target, data, size);
        if (count > 0) {
            data += count;
            size -= static_cast<std::size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd waiting{target, POLLOUT, 0};
            ::poll(&waiting, 1, -1);
        } else {
            // The console raises no failure: the repair goes on without its display.
            broken = true;
        }
    }
}

} // namespace

void output_stream_target(int descriptor) {
    output_stream_flush();
    target = descriptor;
    broken = false;
}

void output_stream_write(std::string_view bytes) {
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

void output_stream_abandon() {
    used = 0;
    broken = true;
}

void output_stream_flush() {
    write_all(buffer.data(), used);
    used = 0;
}
