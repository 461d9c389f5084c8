// files.cpp -- open, transfer and close, each system call wrapped once.
#include "platform/files.h"

#include "platform/errno_failures.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens regular files, keeps a short registry of those in use, and moves bytes through their
// descriptors. Opening returns a descriptor or a negated errno, while writing out and closing
// throw a RunFailure. Opening does not enter a file in the registry; that is a separate call, and
// closing or releasing takes the file out again. Buffered output reaches the descriptor only when
// the buffer fills or the file is closed, so the tail depends on close_file.
constexpr std::size_t REGISTRY_SIZE = 4;
std::array<OpenFile*, REGISTRY_SIZE> registry{};

int access_flags(Access access) {
    switch (access) {
    case Access::read_write:
        return O_RDWR;
    case Access::write_only:
        return O_WRONLY;
    case Access::read_only:
        return O_RDONLY;
    }
    // Reached only by a value outside the enumerators, which gets the least access.
    return O_RDONLY;
}

int open_checked(std::string_view name, int flags) {
    // A string_view need not end in a null byte, and the system calls need one.
    std::string const path(name);
    // Refuse a special file before opening it: opening a FIFO or a device can block or
    // act on the device. The check after the open catches a file swapped in meanwhile.
    struct stat found {};
    // A stat that fails is no refusal: the open below then gives the reason, or creates the file
    // when the flags ask for it.
    if (::stat(path.c_str(), &found) == 0 && !S_ISREG(found.st_mode)) {
        return S_ISDIR(found.st_mode) ? -EISDIR : -EINVAL;
    }
    int descriptor = ::open(path.c_str(), flags | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666);
    if (descriptor < 0) {
        return -errno;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        int const error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        ::close(descriptor);
        return -error;
    }
    // With standard input closed, open can return 0; the duplicate then takes the lowest free
    // number from 3 up.
    if (descriptor <= STDERR_FILENO) {
        // A standard stream that is closed must not lend its number to a run file, or
        // console output would land in it.
        int const moved = ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        // Saved first, since close may overwrite errno.
        int const error = errno;
        ::close(descriptor);
        if (moved < 0) {
            // At the open-file limit the move is refused as an invalid argument.
            return -(error == EINVAL ? EMFILE : error);
        }
        descriptor = moved;
    }
    // Regular files never block; drop the flag so writes behave as usual.
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return descriptor;
}

RunFailure failure_of(OpenFile const& file, int error, Location location) {
    return RunFailure{transfer_failure(error), std::string(file.name), location};
}

// Never retry close: the descriptor is gone even on EINTR.
int close_descriptor(int descriptor) {
    if (::close(descriptor) != 0 && errno != EINTR) {
        return -errno;
    }
    return 0;
}

// Sends the whole buffer, resuming after short writes: if 200 of 512 bytes are taken, the next
// call offers the other 312.
void write_out(OpenFile& file) {
    if (file.cut_pending) {
        if (::ftruncate(file.descriptor, 0) != 0) {
            throw failure_of(file, errno, file.write_out_location);
        }
        // Cleared only after the cut succeeds, so a failed cut is tried again and later write-outs
        // do not erase earlier ones.
        file.cut_pending = false;
    }
    std::size_t done = 0;
    while (done < file.buffer_used) {
        ssize_t const count =
            ::write(file.descriptor, file.buffer.data() + done, file.buffer_used - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            // A count of 0 sets no errno, so it is reported as a full disk.
            int const error = count < 0 ? errno : ENOSPC;
            // The unwritten bytes move to the front, so another write-out starts with them and
            // repeats nothing already stored.
            std::copy(file.buffer.begin() + static_cast<std::ptrdiff_t>(done),
                      file.buffer.begin() + static_cast<std::ptrdiff_t>(file.buffer_used),
                      file.buffer.begin());
            file.buffer_used -= done;
            if (is_disk_full(error)) {
                release_file(file);
            }
            throw failure_of(file, error, file.write_out_location);
        }
        done += static_cast<std::size_t>(count);
    }
    file.buffer_used = 0;
}

} // namespace

int open_existing_file(std::string_view name, Access access) {
    return open_checked(name, access_flags(access));
}

int create_new_file(std::string_view name, Access access) {
    // O_EXCL fails with EEXIST on a name already there, even a dangling link.
    return open_checked(name, access_flags(access) | O_CREAT | O_EXCL);
}

void enter_open_file(OpenFile& file) {
    auto slot = std::find(registry.begin(), registry.end(), nullptr);
    if (slot != registry.end()) {
        *slot = &file;
    }
}

void remove_open_file(OpenFile& file) {
    auto slot = std::find(registry.begin(), registry.end(), &file);
    if (slot != registry.end()) {
        // Closing the gap keeps entry order and leaves the free slots last: A, B, C, D without B
        // becomes A, C, D, null.
        std::move(slot + 1, registry.end(), slot);
        registry.back() = nullptr;
    }
}

FileUse file_use(int descriptor) {
    FileUse use;
    struct stat candidate {};
    if (::fstat(descriptor, &candidate) != 0) {
        return use;
    }
    // Device and inode together identify a file, so another name or link to it still matches. A
    // closed descriptor matches nothing.
    auto same_file = [&](int other) {
        struct stat held {};
        return ::fstat(other, &held) == 0 && held.st_dev == candidate.st_dev &&
               held.st_ino == candidate.st_ino;
    };
    use.by_standard_output = same_file(STDOUT_FILENO);
    use.by_standard_error = same_file(STDERR_FILENO);
    use.by_open_file = std::any_of(registry.begin(), registry.end(), [&](OpenFile const* file) {
        return file != nullptr && same_file(file->descriptor);
    });
    return use;
}

OpenFile* first_open_file() {
    // Null when the registry is empty, because entries are packed from the front.
    return registry.front();
}

ssize_t read_at(int descriptor, char* data, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t const count =
            ::pread(descriptor, data + done, size - done, offset + static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            // An error discards the count of bytes already read, unlike in write_at.
            return -errno;
        }
        if (count == 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    return static_cast<ssize_t>(done);
}

ssize_t write_at(int descriptor, char const* data, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t const count =
            ::pwrite(descriptor, data + done, size - done, offset + static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            // Bytes already stored are reported as a short count; the errno is returned only when
            // nothing was stored.
            return done > 0 ? static_cast<ssize_t>(done) : -errno;
        }
        if (count == 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    return static_cast<ssize_t>(done);
}

void write_buffered(OpenFile& file, std::string_view bytes) {
    while (!bytes.empty()) {
        std::size_t const room = file.buffer.size() - file.buffer_used;
        // With 500 bytes held, 30 more are split: 12 fill the buffer and force a write-out, and 18
        // start the next one.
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
        // The -1 makes a second release harmless, as when write_out has released the file and
        // close_file does so again.
        file.descriptor = -1;
    }
}

void close_file(OpenFile& file) {
    remove_open_file(file);
    if (file.buffered) {
        try {
            write_out(file);
        } catch (RunFailure& failure) {
            release_file(file);
            // A write-out that fails during the close is reported at the close's location.
            failure.location = file.close_location;
            throw;
        }
    }
    int const descriptor = file.descriptor;
    // Cleared before the close, so a throw leaves no stale number that a later open could reuse.
    file.descriptor = -1;
    if (int const result = close_descriptor(descriptor); result < 0) {
        throw failure_of(file, -result, file.close_location);
    }
}
