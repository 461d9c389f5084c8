// user_files.cpp -- the system calls behind the undo file.
#include "platform/user_files.h"

#include "platform/errno_failures.h"
#include "platform/signals.h"
#include "platform/system_calls.h"
#include "platform/work_directory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A standard stream that is closed must not lend its number to a file of ours.
OpenResult above_standard_streams(int descriptor) {
    if (descriptor > STDERR_FILENO) {
        return OpenResult{descriptor, 0, {}, 0};
    }
    int const moved =
        retrying([&] { return ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); });
    int const error = errno;
    ::close(descriptor); // never retried: the descriptor is gone even on EINTR
    if (moved < 0) {
        return OpenResult{-1, error == EINVAL ? EMFILE : error, {}, 0};
    }
    return OpenResult{moved, 0, {}, 0};
}

// A path of the user's is relative to where the command was given, -C or not.
OpenResult open_retrying(char const* path, int flags) {
    int descriptor = -1;
    do {
        descriptor = ::openat(starting_directory(), path, flags | O_CLOEXEC | O_NOCTTY, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return OpenResult{-1, errno, {}, 0};
    }
    return above_standard_streams(descriptor);
}

// The run's texts for the same refusal.
OpenResult not_regular(mode_t mode) {
    bool const directory = S_ISDIR(mode);
    return OpenResult{-1, directory ? EISDIR : EINVAL,
                      directory ? "not a regular file: it is a directory"
                                : "not a regular file: it is a FIFO, socket or device",
                      PATH_FILE_ACCESS_ERROR};
}

} // namespace

FileIdentity file_identity(int descriptor) {
    struct stat status {};
    if (stat_descriptor(descriptor, status) != 0) {
        return FileIdentity{errno, 0, 0, 0, {}};
    }
    FileIdentity identity{0,
                          static_cast<std::uint64_t>(status.st_dev),
                          static_cast<std::uint64_t>(status.st_ino),
                          static_cast<std::uint64_t>(status.st_size),
                          {}};
    struct statx extended {};
    if (retrying([&] {
            return ::statx(descriptor, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME,
                           &extended);
        }) != 0) {
        // A kernel without statx tells no birth time; any other error leaves it untold.
        if (errno != ENOSYS) {
            identity.error = errno;
        }
        return identity;
    }
    if ((extended.stx_mask & STATX_BTIME) != 0) {
        identity.birth = BirthTime{true, extended.stx_btime.tv_sec, extended.stx_btime.tv_nsec};
    }
    return identity;
}

OpenResult create_exclusively(char const* path) {
    // O_EXCL also refuses a symbolic link, dangling or not: nothing is created at its target.
    return open_retrying(path, O_WRONLY | O_CREAT | O_EXCL);
}

OpenResult open_for_reading(char const* path) {
    // Refused before the open, as the run's files are: opening a device can act on it. The
    // check after the open catches a file swapped in meanwhile.
    struct stat status {};
    // Relative to where the command was given, as the open below is.
    if (retrying([&] { return ::fstatat(starting_directory(), path, &status, 0); }) != 0) {
        return OpenResult{-1, errno, {}, 0};
    }
    if (!S_ISREG(status.st_mode)) {
        return not_regular(status.st_mode);
    }
    OpenResult opened = open_retrying(path, O_RDONLY | O_NONBLOCK);
    if (!opened.ok()) {
        return opened;
    }
    OpenResult refused = opened;
    if (stat_descriptor(opened.descriptor, status) != 0) {
        refused = OpenResult{-1, errno, {}, 0};
    } else if (!S_ISREG(status.st_mode)) {
        refused = not_regular(status.st_mode);
    }
    if (!refused.ok()) {
        ::close(opened.descriptor);
    }
    return refused;
}

WriteResult write_once(int descriptor, char const* data, std::size_t size) {
    WriteResult result;
    ssize_t count = 0;
    do {
        count = ::write(descriptor, data, size);
    } while (count < 0 && errno == EINTR);
    if (count < 0) {
        result.error = errno;
    } else {
        result.stored = static_cast<std::size_t>(count);
    }
    return result;
}

ssize_t read_next(int descriptor, char* data, std::size_t size) {
    for (;;) {
        ssize_t const count = ::read(descriptor, data, size);
        if (count >= 0) {
            return count;
        }
        if (errno != EINTR) {
            return -errno;
        }
    }
}

int cut_to(int descriptor, off_t size) {
    int result = 0;
    do {
        result = ::ftruncate(descriptor, size);
    } while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

std::size_t current_directory(char* out, std::size_t capacity) {
    if (::getcwd(out, capacity) == nullptr) {
        return 0;
    }
    std::size_t length = 0;
    while (length < capacity && out[length] != '\0') {
        ++length;
    }
    return length;
}
