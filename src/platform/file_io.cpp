// file_io.cpp -- the registry of open files, and reading, writing, locking, syncing and
// closing them, each system call wrapped once.
#include "platform/file_io.h"
#include "platform/file_open.h"

#include "platform/errno_failures.h"
#include "platform/signals.h"
#include "platform/system_calls.h"
#include "platform/user_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr std::size_t REGISTRY_SIZE = 4;
std::array<OpenFile*, REGISTRY_SIZE> registry{};

RunFailure failure_of(OpenFile const& file, int error, Location location, std::string_view doing) {
    return RunFailure{transfer_failure(error), FailureText(file.name), location, doing, {}, error};
}

// Never retry close: the descriptor is gone even on EINTR.
int close_descriptor(int descriptor) {
    if (::close(descriptor) != 0 && errno != EINTR) {
        return -errno;
    }
    return 0;
}

constexpr std::string_view LOG_REPLACED = "the log was removed or replaced during the run";

// Bytes that would land in a removed or replaced file are in no log: the file is released,
// so the ending does not try again, and the run fails.
void check_still_named(OpenFile& file) {
    std::optional<RunFailure> const failure = name_lost_failure(
        file.descriptor, file.name, PATH_FILE_ACCESS_ERROR, file.write_out_location,
        "checking the log is still KRONFIX.LST", LOG_REPLACED);
    if (failure) {
        file.name_lost = failure->error == 0;
        release_file(file);
        throw *failure;
    }
}

// A file-size limit below the write-out stops it inside the old bytes, and until they are cut
// a kill, or a cut that fails, leaves them after the new ones: such a file is cut first.
bool size_limit_below(std::size_t size) {
    rlimit limit{};
    return ::getrlimit(RLIMIT_FSIZE, &limit) != 0 ||
           (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < size);
}

// The old bytes a first write-out covers whole need no cut: written over from offset 0, the
// file never shows an old byte after a new one, and cutting it to 0 first would cost a
// journalled truncate and a flush at close (a tenth of a millisecond and more on ext4), in
// every directory of a site that runs us in many. Returns the old length, to cut to what the
// write-out stored should it stop short of it; 0 when the file was cut.
off_t cut_unless_covered(OpenFile const& file) {
    struct stat found {};
    if (stat_descriptor(file.descriptor, found) == 0 && S_ISREG(found.st_mode) &&
        found.st_size <= static_cast<off_t>(file.buffer_used) &&
        !size_limit_below(file.buffer_used)) {
        return found.st_size;
    }
    if (int const error = cut_to(file.descriptor, 0); error != 0) {
        throw failure_of(file, error, file.write_out_location, "cutting the file to length 0");
    }
    return 0;
}

// A write over the earlier log stopped short of its end: not one of its bytes may stay after
// the new ones, and when they cannot be cut off that is the failure to tell.
void cut_old_bytes_left(OpenFile& file, off_t& old_length) {
    auto const stored = static_cast<off_t>(file.stored);
    if (stored >= old_length) {
        return;
    }
    if (int const error = cut_to(file.descriptor, stored); error != 0) {
        release_file(file); // a retry would write after the old bytes
        throw failure_of(file, error, file.write_out_location,
                         "cutting the earlier log after what was written");
    }
    old_length = 0;
}

void write_out(OpenFile& file) {
    if (file.must_keep_its_name) {
        check_still_named(file);
    }
    off_t old_length = 0;
    if (file.cut_pending) {
        old_length = cut_unless_covered(file);
        file.cut_pending = false;
    }
    std::size_t done = 0;
    while (done < file.buffer_used) {
        std::size_t const rest = file.buffer_used - done;
        ssize_t const count = ::write(file.descriptor, file.buffer.data() + done, rest);
        if (file.gives_up_on_stop && stop_signal() != 0 &&
            (count < 0 || static_cast<std::size_t>(count) < rest)) {
            file.buffer_used = 0;
            return;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            int const error = count < 0 ? errno : ENOSPC;
            cut_old_bytes_left(file, old_length);
            std::copy(file.buffer.begin() + static_cast<std::ptrdiff_t>(done),
                      file.buffer.begin() + static_cast<std::ptrdiff_t>(file.buffer_used),
                      file.buffer.begin());
            file.buffer_used -= done;
            if (is_disk_full(error)) {
                release_file(file);
            }
            throw failure_of(file, error, file.write_out_location, "writing the file");
        }
        done += static_cast<std::size_t>(count);
        file.stored += static_cast<std::size_t>(count);
        if (done < file.buffer_used) {
            cut_old_bytes_left(file, old_length); // before anything can stop us here
        }
    }
    file.buffer_used = 0;
}

} // namespace

void enter_open_file(OpenFile& file) {
    auto slot = std::find(registry.begin(), registry.end(), nullptr);
    if (slot != registry.end()) {
        *slot = &file;
    }
}

void remove_open_file(OpenFile& file) {
    auto slot = std::find(registry.begin(), registry.end(), &file);
    if (slot != registry.end()) {
        std::move(slot + 1, registry.end(), slot);
        registry.back() = nullptr;
    }
}

FileUse file_use(int descriptor) {
    FileUse use;
    struct stat candidate {};
    if (stat_descriptor(descriptor, candidate) != 0) {
        use.error = errno;
        return use;
    }
    // Whether `other` is open on the same file; a stream that is closed is not, but any other
    // failure leaves the question open and refuses the file.
    auto same_file = [&](int other) {
        struct stat held {};
        if (stat_descriptor(other, held) != 0) {
            if (errno != EBADF && use.error == 0) {
                use.error = errno;
            }
            return false;
        }
        return held.st_dev == candidate.st_dev && held.st_ino == candidate.st_ino;
    };
    use.by_standard_output = same_file(STDOUT_FILENO);
    use.by_standard_error = same_file(STDERR_FILENO);
    for (OpenFile const* file : registry) {
        if (file != nullptr && same_file(file->descriptor)) {
            use.by_open_file = true;
            use.open_file_name = file->name;
        }
    }
    return use;
}

int lock_exclusively(int descriptor) {
    int result = 0;
    do {
        result = ::flock(descriptor, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

int lock_current_directory(bool& opening) {
    static int held = -1;
    opening = false;
    if (held >= 0) {
        return 0;
    }
    int descriptor = -1;
    do {
        descriptor = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        opening = true;
        return errno;
    }
    if (descriptor <= STDERR_FILENO) {
        // Above the standard streams, as every file of ours.
        int const moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        int const move_error = errno;
        ::close(descriptor); // never retried: the descriptor is gone even on EINTR
        if (moved < 0) {
            opening = true;
            return move_error == EINVAL ? EMFILE : move_error;
        }
        descriptor = moved;
    }
    int const error = lock_exclusively(descriptor);
    if (error == EBADF || error == ENOLCK || error == EOPNOTSUPP || error == EINVAL ||
        error == ENOSYS) {
        // A file system that keeps no such lock on a directory (NFS takes an exclusive lock
        // only on a file open for writing): the log's lock and the checks of its name stand
        // alone there.
        ::close(descriptor);
        return 0;
    }
    if (error != 0) {
        ::close(descriptor);
        return error;
    }
    // Never closed: the lock goes with the process.
    held = descriptor;
    return 0;
}

int sync_data(int descriptor) {
    int result = 0;
    do {
        result = ::fdatasync(descriptor);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

OpenFile* first_open_file() {
    return registry.front();
}

// Out of line, so that the inline first call stays small where records are read.
[[gnu::noinline]] ssize_t finish_read_at(int descriptor, char* data, std::size_t size, off_t offset,
                                         ssize_t first_count) {
    std::size_t done = 0;
    ssize_t count = first_count;
    for (;;) {
        if (count < 0 && errno != EINTR) {
            return -errno;
        }
        if (count == 0) {
            break;
        }
        if (count > 0) {
            done += static_cast<std::size_t>(count);
        }
        if (done >= size) {
            break;
        }
        count = ::pread(descriptor, data + done, size - done, offset + static_cast<off_t>(done));
    }
    return static_cast<ssize_t>(done);
}

void write_buffered(OpenFile& file, std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t const room = file.buffer.size() - file.buffer_used;
        std::size_t const take = std::min(room, bytes.size());
        std::memcpy(file.buffer.data() + file.buffer_used, bytes.data(), take);
        file.buffer_used += take;
        bytes.remove_prefix(take);
        if (file.buffer_used == file.buffer.size()) {
            write_out(file);
        }
    }
}

void release_file(OpenFile& file) {
    remove_open_file(file);
    if (file.descriptor >= 0) {
        close_descriptor(file.descriptor);
        file.descriptor = -1;
    }
}

void close_file(OpenFile& file) {
    remove_open_file(file);
    if (file.buffered) {
        try {
            write_out(file);
            // Removed or replaced between the last check and the last write: its last lines,
            // the summary among them, are in no log.
            if (file.must_keep_its_name) {
                check_still_named(file);
            }
        } catch (RunFailure& failure) {
            release_file(file);
            failure.location = file.close_location;
            throw;
        }
    }
    int const descriptor = file.descriptor;
    file.descriptor = -1;
    if (int const result = close_descriptor(descriptor); result < 0) {
        throw failure_of(file, -result, file.close_location, "closing the file");
    }
}
