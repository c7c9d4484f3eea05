#include "extio/settings_file.h"

#include <cstdlib>
#include <cstring>

#include "extio/plugin.h"
#include "platform/files.h"

namespace extio {

namespace {

constexpr std::size_t path_bytes = 4096;
// Far more than there are; a bound on the walk through the indices.
constexpr std::int32_t most_settings = 256;
constexpr const char* folder_name = "tavik";
#ifdef _WIN32
constexpr const char* file_name = "ExtIO_tavik.ini";
#else
constexpr const char* file_name = "extio.conf";
#endif
constexpr const char* first_line =
    "# The last settings of the Tavik ExtIO plug-in, for hosts that keep none; rewritten at "
    "every CloseHW.";
constexpr char utf8_mark[] = "\xEF\xBB\xBF";  // which some editors put first

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The setting whose name text is the n bytes at name, or -1.
std::int32_t setting_named(const char* name, std::size_t n) {
  char description[EXTIO_SETTING_TEXT_BYTES];
  char value[EXTIO_SETTING_TEXT_BYTES];
  for (std::int32_t i = 0; i < most_settings; ++i) {
    if (get_setting(i, description, value) != 0) return -1;
    if (std::strlen(description) == n && std::memcmp(description, name, n) == 0) return i;
  }
  return -1;
}

// A line the reader would take back as it stands.
bool fits_a_line(const char* description, const char* value) {
  if (description[0] == '\0' || description[0] == '#' || description[0] == ';' ||
      is_blank(description[0]) || is_blank(description[std::strlen(description) - 1]))
    return false;
  return std::strpbrk(description, "=\r\n") == nullptr && std::strpbrk(value, "\r\n") == nullptr;
}

// A program that makes every run its own keeps the file out of its runs:
// neither its values in, nor its own out to the next host.
bool file_kept_out() { return os::environment_has(EXTIO_NO_SETTINGS_FILE_VARIABLE); }

// The folder and the file, or false; the folder is made when asked to.
bool settings_path(char* out, bool make) {
  if (!os::user_settings_folder(out, path_bytes)) return false;
  std::size_t n = std::strlen(out);
  if (make) os::make_folder(out);  // $HOME/.config may not be there yet
  const char separator[2] = {os::path_separator, '\0'};
  if (n + 2 * std::strlen(separator) + std::strlen(folder_name) + std::strlen(file_name) >=
      path_bytes)
    return false;
  std::strcat(std::strcat(out, separator), folder_name);
  if (make && !os::make_folder(out)) return false;
  std::strcat(std::strcat(out, separator), file_name);
  return true;
}

}  // namespace

bool apply_settings_text(char* text, std::size_t length, bool cut) {
  char* at = text;
  char* const end = text + length;
  if (length >= 3 && std::memcmp(at, utf8_mark, 3) == 0) at += 3;
  bool lo_moved = false;
  while (at < end) {
    char* line_end = static_cast<char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (line_end == nullptr) {
      if (cut) break;  // the rest lies beyond what was read
      line_end = end;
    }
    char* line = at;
    at = line_end + 1;
    while (line < line_end && is_blank(*line)) ++line;
    if (line == line_end || *line == '#' || *line == ';') continue;
    char* equals =
        static_cast<char*>(std::memchr(line, '=', static_cast<std::size_t>(line_end - line)));
    if (equals == nullptr) continue;
    char* name_end = equals;
    while (name_end > line && is_blank(name_end[-1])) --name_end;
    char* value_end = line_end;
    while (value_end > equals + 1 && is_blank(value_end[-1])) --value_end;
    const std::int32_t index = setting_named(line, static_cast<std::size_t>(name_end - line));
    if (index < 0) continue;
    // The value as the zero-terminated text ExtIoSetSetting is given, ended
    // in place (text has a byte to spare past the last line).
    *value_end = '\0';
    bool moved = false;
    restore_setting(index, equals + 1, moved);
    lo_moved = lo_moved || moved;
  }
  return lo_moved;
}

std::size_t format_settings_text(char* out, std::size_t cap) {
  char description[EXTIO_SETTING_TEXT_BYTES];
  char value[EXTIO_SETTING_TEXT_BYTES];
  std::size_t used = 0;
  auto append = [&](const char* a, const char* b, const char* c) {
    const std::size_t la = std::strlen(a), lb = std::strlen(b), lc = std::strlen(c),
                      ld = std::strlen(os::line_end);
    if (cap - used < la + lb + lc + ld) return false;
    for (auto [p, n] : {std::pair{a, la}, {b, lb}, {c, lc}, {os::line_end, ld}}) {
      std::memcpy(out + used, p, n);
      used += n;
    }
    return true;
  };
  if (!append(first_line, "", "")) return 0;
  for (std::int32_t i = 0; i < most_settings && get_setting(i, description, value) == 0; ++i)
    if (fits_a_line(description, value)) append(description, "=", value);
  return used;
}

void load_saved_settings() {
  if (file_kept_out()) return;
  char* path = static_cast<char*>(std::malloc(path_bytes));
  char* text = static_cast<char*>(std::malloc(settings_file_max_bytes + 1));
  std::size_t length = 0;
  bool more = false;
  bool lo_moved = false;
  if (path != nullptr && text != nullptr && settings_path(path, false) &&
      os::read_regular_file(path, text, settings_file_max_bytes, &length, &more)) {
    lo_moved = apply_settings_text(text, length, more);
    lock_scope hold(plugin.state_lock);
    plugin.receiver_serial_from_file = plugin.receiver_serial[0] != '\0';
  }
  std::free(path);
  std::free(text);
  if (lo_moved) status_call(EXTIO_STATUS_LO_CHANGED);
}

// Nothing is said when the file cannot be written: the host's own settings
// are unaffected, and the next CloseHW tries again.
void save_settings() {
  if (!plugin.settings_in_use.load() || file_kept_out()) return;
  char* path = static_cast<char*>(std::malloc(path_bytes));
  char* text = static_cast<char*>(std::malloc(settings_file_max_bytes));
  if (path != nullptr && text != nullptr && settings_path(path, true)) {
    const std::size_t length = format_settings_text(text, settings_file_max_bytes);
    if (length > 0) os::replace_file(path, text, length);
  }
  std::free(path);
  std::free(text);
}

}  // namespace extio
