// directory_state.h -- everything a run could change in a directory, to compare before and
// after one that must change nothing.
#pragma once

#include <filesystem>
#include <string>

// Every entry, sorted, with its type, mode, size, modification and change times and bytes.
std::string directory_state(std::filesystem::path const& dir);
