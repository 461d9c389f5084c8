// run_log.cpp -- opening, filling and closing the run log.
#include "output/run_log.h"

#include "platform/ending.h"
#include "platform/errno_failures.h"
#include "platform/files.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace {

OpenFile log_file;
int column = 0;

[[noreturn]] void fail_open(OpenStep step, int error) {
    throw RunFailure{log_open_failure(step, error), std::string(LOG_FILE_NAME),
                     locations::open_run_log};
}

} // namespace

void open_run_log() {
    int descriptor = open_existing_file(LOG_FILE_NAME, Access::write_only);
    if (descriptor == -ENOENT) {
        descriptor = create_new_file(LOG_FILE_NAME, Access::write_only);
        if (descriptor < 0) {
            fail_open(OpenStep::create, -descriptor);
        }
    } else if (descriptor < 0) {
        fail_open(OpenStep::open_existing, -descriptor);
    }
    if (FileUse const use = file_use(descriptor); use.any()) {
        // A log that is WP.SYS under another name would be cut to nothing by its first
        // write-out; one that is also standard output would be written over by it.
        refuse_file_in_use(descriptor, use, LOG_FILE_NAME, locations::open_run_log);
    }
    log_file = OpenFile{};
    log_file.descriptor = descriptor;
    log_file.name = LOG_FILE_NAME;
    log_file.close_location = locations::close_run_log;
    log_file.write_out_location = locations::log_write_out;
    log_file.buffered = true;
    log_file.cut_pending = true;
    column = 0;
    enter_open_file(log_file);
}

void close_run_log() {
    close_file(log_file);
}

void run_log_write(std::string_view bytes) {
    for (char const byte : bytes) {
        if (byte == '\r') {
            column = 0;
        } else if (static_cast<unsigned char>(byte) >= 32) {
            ++column;
        }
    }
    write_buffered(log_file, bytes);
}

int run_log_column() {
    return column;
}
