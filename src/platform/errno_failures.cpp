// errno_failures.cpp -- Linux errno values sorted into the program's failure numbers.
//
// Linux has no sharing modes; the nearest conditions are a busy file, a text file being
// executed and a mandatory lock, which count as a sharing or lock violation (70).
// A read-only file system counts as a write-protected medium (70). EIO is the device-level
// error (57); ENXIO and ENODEV name a unit that does not exist (68). A full medium, a quota
// and the file-size limit all count as a full disk (61). Anything else the system refuses
// is an access error (75), and a system that runs out of memory has run out of memory (7).
// A lease held by another process makes a non-blocking open fail with EWOULDBLOCK: that is a
// busy file, refused at once rather than tried again with less access.
#include "platform/errno_failures.h"

#include "platform/failure.h"

#include <cerrno>

namespace {

bool is_sharing_violation(int error) {
    return error == EBUSY || error == ETXTBSY || error == EAGAIN || error == EWOULDBLOCK;
}

// Conditions common to both opens, before the step-specific tables.
std::uint16_t common_open_failure(int error) {
    switch (error) {
    case ENOMEM:
        return OUT_OF_MEMORY;
    case EMFILE:
    case ENFILE:
        return TOO_MANY_FILES;
    case ENOTDIR:
        return PATH_NOT_FOUND;
    case EROFS:
        return PERMISSION_DENIED;
    case EIO:
        return DEVICE_IO_ERROR;
    case ENXIO:
    case ENODEV:
        return DEVICE_UNAVAILABLE;
    default:
        return 0;
    }
}

} // namespace

bool is_access_refusal(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == EBUSY ||
           error == ETXTBSY;
}

bool is_disk_full(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

std::uint16_t wp_open_failure(OpenStep step, int error) {
    if (auto number = common_open_failure(error)) {
        return number;
    }
    if (step == OpenStep::create) {
        if (error == ENOENT) {
            return FILE_NOT_FOUND;
        }
        if (error == ENOSPC || error == EDQUOT) {
            return TOO_MANY_FILES; // the directory has no room for another entry
        }
        return PATH_FILE_ACCESS_ERROR;
    }
    if (is_sharing_violation(error)) {
        return PERMISSION_DENIED;
    }
    return PATH_FILE_ACCESS_ERROR;
}

std::uint16_t log_open_failure(OpenStep step, int error) {
    if (auto number = common_open_failure(error)) {
        return number;
    }
    if (step == OpenStep::create) {
        switch (error) {
        case ENOENT:
            return FILE_NOT_FOUND;
        case ENOSPC:
        case EDQUOT:
            return TOO_MANY_FILES;
        case EACCES:
        case EPERM:
        case EEXIST: // a dangling link or a file that appeared meanwhile: creation refused
            return PATH_FILE_ACCESS_ERROR;
        default:
            return TOO_MANY_FILES;
        }
    }
    if (is_sharing_violation(error)) {
        return PERMISSION_DENIED;
    }
    return PATH_FILE_ACCESS_ERROR;
}

std::uint16_t undo_create_failure(int error) {
    if (error == ENOENT) {
        return PATH_NOT_FOUND; // a directory of the path is missing
    }
    if (auto number = common_open_failure(error)) {
        return number;
    }
    if (error == ENOSPC || error == EDQUOT) {
        return TOO_MANY_FILES; // the directory has no room for another entry
    }
    return PATH_FILE_ACCESS_ERROR; // it exists, a link, too long a name, refused, ...
}

std::uint16_t directory_failure(int error) {
    if (error == ENOENT || error == ENOTDIR) {
        return PATH_NOT_FOUND;
    }
    if (error == EACCES || error == EPERM) {
        return PERMISSION_DENIED;
    }
    if (auto number = common_open_failure(error)) {
        return number;
    }
    return PATH_FILE_ACCESS_ERROR;
}

std::uint16_t transfer_failure(int error) {
    if (error == ENOMEM) {
        return OUT_OF_MEMORY;
    }
    if (is_disk_full(error)) {
        return DISK_FULL;
    }
    if (is_sharing_violation(error) || error == EROFS) {
        return PERMISSION_DENIED;
    }
    switch (error) {
    case EIO:
        return DEVICE_IO_ERROR;
    case ENXIO:
    case ENODEV:
        return DEVICE_UNAVAILABLE;
    default:
        return PATH_FILE_ACCESS_ERROR;
    }
}
