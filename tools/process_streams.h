// The process's command line, standard streams and where its executable
// lives. Text inside tavik-rx is UTF-8 on every system; this is where it
// meets Windows' UTF-16 command line, paths and console.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavik_rx {

// Moves the device library's console lines (it prints to standard output)
// onto standard error, and returns a stream on the original standard output
// for what the user asked for: the --info report or raw samples. Call once,
// before the plug-in is loaded. Null if the streams cannot be rearranged.
std::FILE* take_standard_output();

// Switches a stream to binary, so that Windows writes samples unaltered.
void set_binary(std::FILE* stream);

#ifdef _WIN32
// wmain's arguments in UTF-8.
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv);
#endif

// The directory of the running executable in UTF-8, or "" if unknown.
std::string executable_directory(const char* argv0);

// A UTF-8 path as the file system takes it, and back.
std::filesystem::path path_of(std::string_view utf8);
std::string text_of(const std::filesystem::path& path);

// Creates (or truncates) a file for writing in binary, named in UTF-8;
// null with errno set when it cannot.
std::FILE* open_for_writing(const std::string& path);

// Writes UTF-8 text to one of the standard streams (or the stream
// take_standard_output gave), flushing it first, so that what it says
// keeps its place among the stream's other lines.
void write_text(std::FILE* stream, std::string_view text);

}  // namespace tavik_rx
