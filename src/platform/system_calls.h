// system_calls.h -- the calls on file status and flags, tried again when interrupted.
#pragma once

#include <array>
#include <cerrno>
#include <string_view>
#include <sys/stat.h>

// stat, lstat, fstat and fcntl may be interrupted on a network or user-space file system: tried
// again, as every call is but close.
template <typename Call> int retrying(Call call) {
    int result = 0;
    do {
        result = call();
    } while (result == -1 && errno == EINTR);
    return result;
}

inline int stat_path(char const* path, struct stat& status) {
    return retrying([&] { return ::stat(path, &status); });
}
inline int lstat_path(char const* path, struct stat& status) {
    return retrying([&] { return ::lstat(path, &status); });
}
inline int stat_descriptor(int descriptor, struct stat& status) {
    return retrying([&] { return ::fstat(descriptor, &status); });
}

// A path of at most 63 bytes as a C string, without allocating; false when it is longer.
inline bool c_path(std::string_view name, std::array<char, 64>& path) {
    if (name.size() >= path.size()) {
        return false;
    }
    path.fill('\0');
    for (std::size_t index = 0; index < name.size(); ++index) {
        path[index] = name[index];
    }
    return true;
}
