// The process's standard streams and where its executable lives.
#pragma once

#include <cstdio>
#include <string>

namespace tavik_rx {

// Moves the device library's console lines (it prints to standard output)
// onto standard error, and returns a stream on the original standard output
// for what the user asked for: the --info report or raw samples. Call once,
// before the plug-in is loaded. Null if the streams cannot be rearranged.
std::FILE* take_standard_output();

// Switches a stream to binary, so that Windows writes samples unaltered.
void set_binary(std::FILE* stream);

// The directory of the running executable, or "" if unknown.
std::string executable_directory(const char* argv0);

}  // namespace tavik_rx
