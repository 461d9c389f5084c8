// file_open.cpp -- opening the run's files, and every check that stands between an open and
// a write: file type, planted links, a file replaced meanwhile, flags, and the name still
// naming the file. A check that cannot tell refuses.
#include "platform/file_open.h"
#include "platform/file_io.h"

#include "platform/errno_failures.h"
#include "platform/system_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr std::string_view NOT_REGULAR_DIRECTORY = "not a regular file: it is a directory";
constexpr std::string_view NOT_REGULAR_SPECIAL =
    "not a regular file: it is a FIFO, socket or device";
constexpr std::string_view PLANTED_LINK =
    "a symbolic link owned by another user in a sticky world-writable directory";
constexpr std::string_view REPLACED = "the file was replaced while it was being opened";

int access_flags(Access access) {
    switch (access) {
    case Access::read_write:
        return O_RDWR;
    case Access::write_only:
        return O_WRONLY;
    case Access::read_only:
        return O_RDONLY;
    }
    return O_RDONLY;
}

OpenResult refused_by_system(int error) {
    return OpenResult{-1, error, {}, 0};
}

// A check before or after the open failed: no lesser access is tried for it, since the open
// itself was not what refused.
OpenResult refused_by_check(int error) {
    return OpenResult{-1, error, {}, transfer_failure(error)};
}

OpenResult not_regular(mode_t mode) {
    bool const directory = S_ISDIR(mode);
    return OpenResult{-1, directory ? EISDIR : EINVAL,
                      directory ? NOT_REGULAR_DIRECTORY : NOT_REGULAR_SPECIAL,
                      PATH_FILE_ACCESS_ERROR};
}

OpenResult refused_by_rule(std::string_view rule) {
    return OpenResult{-1, 0, rule, PERMISSION_DENIED};
}

// In a sticky world-writable directory anyone may plant a link under our file's name. The
// rule a hardened kernel applies, applied here whatever the system's setting: such a link is
// followed only when its owner owns the directory or is the user running the program.
struct LinkGuard {
    bool guarded = false;
    uid_t directory_owner = 0;
    bool allows(struct stat const& link) const {
        return link.st_uid == directory_owner || link.st_uid == ::geteuid();
    }
};

// The file names have no directory part: their directory is the current one.
int link_guard_for_current_directory(LinkGuard& guard) {
    struct stat directory {};
    if (stat_path(".", directory) != 0) {
        return errno;
    }
    guard.guarded = (directory.st_mode & S_ISVTX) != 0 && (directory.st_mode & S_IWOTH) != 0;
    guard.directory_owner = directory.st_uid;
    return 0;
}

void close_quietly(int descriptor) {
    ::close(descriptor); // never retried: the descriptor is gone even on EINTR
}

OpenResult open_checked(std::string_view name, int flags) {
    std::array<char, 64> path{};
    if (!c_path(name, path)) {
        return refused_by_system(ENAMETOOLONG);
    }

    LinkGuard guard;
    if (int const error = link_guard_for_current_directory(guard); error != 0) {
        return refused_by_check(error);
    }
    if (guard.guarded) {
        struct stat link {};
        if (lstat_path(path.data(), link) == 0) {
            if (S_ISLNK(link.st_mode) && !guard.allows(link)) {
                return refused_by_rule(PLANTED_LINK);
            }
        } else if (errno != ENOENT) {
            return refused_by_check(errno);
        }
    }
    // Refuse a special file before opening it: opening a FIFO or a device can block or
    // act on the device. The check after the open catches a file swapped in meanwhile.
    struct stat found {};
    if (stat_path(path.data(), found) == 0) {
        if (!S_ISREG(found.st_mode)) {
            return not_regular(found.st_mode);
        }
    } else if (errno != ENOENT) {
        return refused_by_check(errno);
    }
    int descriptor = -1;
    do {
        descriptor = ::open(path.data(), flags | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return refused_by_system(errno);
    }
    auto refuse = [&](OpenResult result) {
        close_quietly(descriptor);
        return result;
    };
    struct stat status {};
    if (stat_descriptor(descriptor, status) != 0) {
        return refuse(refused_by_check(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        return refuse(not_regular(status.st_mode));
    }
    if (guard.guarded) {
        // The name may have been swapped for a planted link between the checks and the open.
        struct stat link {};
        if (lstat_path(path.data(), link) != 0) {
            return refuse(errno == ENOENT ? refused_by_rule(REPLACED) : refused_by_check(errno));
        }
        if (S_ISLNK(link.st_mode) && !guard.allows(link)) {
            return refuse(refused_by_rule(PLANTED_LINK));
        }
        if (!S_ISLNK(link.st_mode) &&
            (link.st_dev != status.st_dev || link.st_ino != status.st_ino)) {
            return refuse(refused_by_rule(REPLACED));
        }
    }
    if (descriptor <= STDERR_FILENO) {
        // A standard stream that is closed must not lend its number to a run file, or
        // console output would land in it.
        int const moved =
            retrying([&] { return ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1); });
        int const error = errno;
        close_quietly(descriptor);
        if (moved < 0) {
            // At the open-file limit the move is refused as an invalid argument.
            return refused_by_system(error == EINVAL ? EMFILE : error);
        }
        descriptor = moved;
    }
    // Regular files never block; drop the flag so writes behave as usual. A flags word that
    // cannot be read must not be written back: -1 would set every flag, O_APPEND among them.
    int const file_flags = retrying([&] { return ::fcntl(descriptor, F_GETFL); });
    if (file_flags == -1) {
        return refuse(refused_by_check(errno));
    }
    if (retrying([&] { return ::fcntl(descriptor, F_SETFL, file_flags & ~O_NONBLOCK); }) == -1) {
        return refuse(refused_by_check(errno));
    }
    return OpenResult{descriptor, 0, {}, 0};
}

} // namespace

OpenResult open_existing_file(std::string_view name, Access access) {
    return open_checked(name, access_flags(access));
}

OpenResult create_new_file(std::string_view name, Access access) {
    return open_checked(name, access_flags(access) | O_CREAT | O_EXCL);
}

RunFailure open_failure(OpenResult const& result, std::uint16_t mapped, std::string_view name,
                        Location location, std::string_view doing) {
    // A rule's refusal has no system reason: its errno only chose the failure number.
    return RunFailure{result.number != 0 ? result.number : mapped,
                      FailureText(name),
                      location,
                      doing,
                      result.rule,
                      result.rule.empty() ? result.error : 0};
}

int file_size(int descriptor, off_t& size) {
    // Not fstat: a stat of a file being written makes the system take fine-grained time
    // stamps for it from then on, which costs every later read of the run. The descriptor's
    // offset is never used, since every transfer is positioned.
    off_t const end = ::lseek(descriptor, 0, SEEK_END);
    if (end < 0) {
        return errno;
    }
    size = end;
    return 0;
}

namespace {

// A name whose lookup fails so leads to no file, so to none of ours: absent, a link that
// loops, or a link through a file as if it were a directory.
bool leads_to_no_file(int error) {
    return error == ENOENT || error == ELOOP || error == ENOTDIR;
}

// What tells a file from every other while it stays open, and whether any name is left it.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
};

// Asks for no time stamp: a query of a file's change time makes the system stamp its next
// write with a fine-grained time, and after that every time stamp it takes until the clock's
// next tick, each read's access time among them, costs more. The size is asked for so that a
// file system that caches attributes (FUSE, NFS) looks again after our own writes. 0, or the
// errno.
int identity_at(int directory, char const* path, int flags, Identity& identity) {
    constexpr unsigned WANTED = STATX_INO | STATX_NLINK | STATX_SIZE;
    struct statx found {};
    int const result = retrying(
        [&] { return ::statx(directory, path, flags | AT_STATX_SYNC_AS_STAT, WANTED, &found); });
    if (result == 0 && (found.stx_mask & (STATX_INO | STATX_NLINK)) == (STATX_INO | STATX_NLINK)) {
        identity = Identity{makedev(found.stx_dev_major, found.stx_dev_minor), found.stx_ino,
                            found.stx_nlink};
        return 0;
    }
    if (result != 0 && errno != ENOSYS && errno != EPERM) {
        return errno;
    }
    // A kernel without statx, a sandbox that refuses it, or a file system that does not give
    // these through it.
    struct stat status {};
    if (retrying([&] { return ::fstatat(directory, path, &status, flags); }) != 0) {
        return errno;
    }
    identity = Identity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino),
                        static_cast<std::uint64_t>(status.st_nlink)};
    return 0;
}

} // namespace

int still_named(int descriptor, std::string_view name, bool& named) {
    std::array<char, 64> path{};
    if (!c_path(name, path)) {
        return ENAMETOOLONG;
    }
    named = false;
    Identity open_on;
    if (int const error = identity_at(descriptor, "", AT_EMPTY_PATH, open_on); error != 0) {
        // A file system that knows the open file is gone: no name is left it.
        return error == ENOENT || error == ESTALE ? 0 : error;
    }
    if (open_on.links == 0) {
        return 0;
    }
    Identity under_name;
    if (int const error = identity_at(AT_FDCWD, path.data(), 0, under_name); error != 0) {
        return leads_to_no_file(error) ? 0 : error;
    }
    named = under_name.device == open_on.device && under_name.inode == open_on.inode;
    return 0;
}

std::optional<RunFailure> name_lost_failure(int descriptor, std::string_view name,
                                            std::uint16_t lost_number, Location location,
                                            std::string_view doing, std::string_view lost_rule) {
    bool named = false;
    int const error = still_named(descriptor, name, named);
    if (error == 0 && named) {
        return std::nullopt;
    }
    return RunFailure{error != 0 ? transfer_failure(error) : lost_number,
                      FailureText(name),
                      location,
                      doing,
                      error != 0 ? std::string_view{} : lost_rule,
                      error};
}

bool may_be_a_run_file(int descriptor) {
    for (std::string_view const name : {"WP.SYS", "KRONFIX.LST"}) {
        bool named = false;
        if (still_named(descriptor, name, named) != 0 || named) {
            return true;
        }
    }
    return false;
}
