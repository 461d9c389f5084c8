// standard_output.h -- buffered writes to standard output: not one system call per item.
#pragma once

#include <string_view>

void output_stream_target(int descriptor);
void output_stream_write(std::string_view bytes);
void output_stream_flush();
// Why console output could not be written, other than by a reader that went away; 0 if none.
int output_stream_lost_error();
// Drops what is buffered and everything written from here on.
void output_stream_abandon();
// Keeps everything in the buffer, written nowhere, until it is released or abandoned.
void output_stream_hold();
void output_stream_release();
bool output_stream_held();
