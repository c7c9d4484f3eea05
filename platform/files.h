// Small files of the user's own: where an application keeps its settings,
// reading one whole without ever waiting, and replacing one whole so that a
// crash leaves either the old or the new file. files_win32.cpp and
// files_posix.cpp implement it. Paths are UTF-8 (Windows uses the wide calls,
// so that any user or folder name works). Every function may be called from
// any thread and keeps no state between calls.
#pragma once

#include <cstddef>

namespace os {

// The separator of a path's parts, and a text file's line ending as the
// system's own programs write it.
#ifdef _WIN32
inline constexpr char path_separator = '\\';
inline constexpr const char* line_end = "\r\n";
#else
inline constexpr char path_separator = '/';
inline constexpr const char* line_end = "\n";
#endif

// The user's folder for the settings of applications, without a trailing
// separator: %APPDATA% on Windows; elsewhere $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config. False (nothing written) when there is
// none or it does not fit into cap bytes with its terminating zero.
bool user_settings_folder(char* out, std::size_t cap);

// Whether the environment variable is set to a text that is not empty.
bool environment_has(const char* name);

// Creates one folder whose parent exists; true when a folder is there
// afterwards, also one that was there before.
bool make_folder(const char* path);

// Reads at most cap bytes from the start of a regular file. Anything else (a
// folder, a FIFO, a device) is refused without waiting for it. False when the
// file cannot be read; otherwise *length is the bytes read and *more tells
// whether the file holds more than cap bytes.
bool read_regular_file(const char* path, char* out, std::size_t cap, std::size_t* length,
                       bool* more);

// Writes the bytes to a temporary file in the folder of path, flushes it to
// the disk and renames it over path, so that readers, and a crash at any
// moment, see the old file or the new one whole. Where path is a symbolic
// link, the file it leads to is replaced so, and the link stays. False when
// any step failed; path is then as it was and the temporary file is removed.
bool replace_file(const char* path, const char* data, std::size_t length);

}  // namespace os
