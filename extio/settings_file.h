// The plug-in's own file of the last settings, for hosts that keep none:
// read at the first InitHW since the plug-in was loaded, unless the host
// restored a setting of its own before it, and rewritten whole at every
// CloseHW once an InitHW has opened a device. The file lies in the user's
// settings folder (platform/files.h): tavik\ExtIO_tavik.ini under %APPDATA%
// on Windows, tavik/extio.conf elsewhere.
//
// Its text: a first comment line that says what the file is, then one line
// "name=value" per setting, the name and value texts of ExtIoGetSetting.
// Reading takes it line by line, as a host would hand the values back: a
// line whose name is a setting's goes through ExtIoSetSetting's path,
// which takes or drops the value as it takes the host's; every other line
// is passed over.
#pragma once

#include <cstddef>

namespace extio {

// Larger files are read up to here, and their last, cut, line is dropped.
inline constexpr std::size_t settings_file_max_bytes = std::size_t{64} * 1024;

// Applies a file's text of length bytes, which it takes apart in place
// (text[length] must be writable too); `cut` says that the file went on
// beyond it. Takes state_lock for each setting; true when the
// host is owed the status call 101 (a restored LO moved on an open device).
bool apply_settings_text(char* text, std::size_t length, bool cut);

// The file's text for the current settings, at most cap bytes (no
// terminating zero): settings that do not fit are left out.
std::size_t format_settings_text(char* out, std::size_t cap);

// The hooks of InitHW and CloseHW, called with no plug-in lock held.
void load_saved_settings();
void save_settings();

}  // namespace extio
