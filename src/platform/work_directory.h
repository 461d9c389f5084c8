// work_directory.h -- the directory the program works in (-C DIR), the one the command was
// given in, and the start of every line on standard error.
#pragma once

#include "platform/fixed_text.h"

#include <optional>
#include <string_view>

// Enters `directory` (nothing to do when null), before any file is opened and before the
// console is set up. With `keep_start`, the directory the command was given in stays at
// hand for paths relative to it. When it cannot be done: one line on standard error, and
// the exit status.
std::optional<int> enter_work_directory(char const* directory, bool keep_start);

// Where a path from the command line is relative to, for openat(2): AT_FDCWD without -C.
int starting_directory();

// "kronfix: ", or with -C "kronfix: DIR: ", so that lines from many directories can be told
// apart. Every line on standard error starts with it.
std::string_view message_prefix();

// "wp.sys, Wp.Sys": the entries of the current directory whose name is `name` in another
// letter case; empty when there are none or the directory cannot be read.
using OtherNames = FixedText<256>;
OtherNames names_in_other_case(std::string_view name);
