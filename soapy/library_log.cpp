#include "soapy/library_log.h"

#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <mutex>

#include "tavik/api/tavik.h"

namespace tavik_soapy {

namespace {

// Not recursive, and held while the log handler runs: a handler must not cause another library
// line on the same thread.
std::mutex console_lock;
repeat_summary console_summary;  // guarded by console_lock

void log_lines(const std::vector<logged_line>& lines) {
  for (const logged_line& l : lines) SoapySDR::logf(l.level, "tavik: %s", l.text.c_str());
}

// Any of the library's threads may call it, several at once.
void library_line(void* /*user*/, int level, const char* text) {
  std::lock_guard<std::mutex> hold(console_lock);
  // Logged in order under the lock, so that a summary never overtakes its line.
  log_lines(console_summary.line(library_line_level(level), text, repeat_summary::clock::now()));
}

// The library's lines are the module's from its load on. libtavik may stay
// loaded after SoapySDR unloads the module (another user holds it), so the
// function is taken back before the module's code goes: once that call
// returns, no thread of the library runs it.
struct library_console_route {
  library_console_route() { tavik_set_log_fn(library_line, nullptr); }
  ~library_console_route() { tavik_set_log_fn(nullptr, nullptr); }
  library_console_route(const library_console_route&) = delete;
  library_console_route& operator=(const library_console_route&) = delete;
};
const library_console_route route;

std::string without_line_end(const std::string& text) {
  // "a\r\n" gives end 0 and so "a"; a text of line ends alone gives npos and so an empty string.
  const std::size_t end = text.find_last_not_of("\r\n");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace

void flush_library_console() {
  std::lock_guard<std::mutex> hold(console_lock);
  log_lines(console_summary.flush());
}

SoapySDRLogLevel library_line_level(int tavik_level) {
  return tavik_level == TAVIK_LOG_WARNING ? SOAPY_SDR_WARNING : SOAPY_SDR_DEBUG;
}

std::vector<logged_line> repeat_summary::line(SoapySDRLogLevel level, const std::string& raw,
                                              clock::time_point now) {
  const std::string text = without_line_end(raw);
  if (text.empty()) return {};
  std::vector<logged_line> out;
  // Counts whose second is over go out first, in the order they were seen.
  for (followed& f : lines_) {
    if (f.repeats > 0 && now - f.logged >= window && f.line.text != text) {
      out.push_back(summary(f));
      f.repeats = 0;
      f.logged = now;
    }
  }
  auto it = std::find_if(lines_.begin(), lines_.end(),
                         [&](const followed& f) { return f.line.text == text; });
  if (it == lines_.end()) {
    if (lines_.size() == followed_lines) {
      auto oldest = std::min_element(
          lines_.begin(), lines_.end(),
          [](const followed& a, const followed& b) { return a.logged < b.logged; });
      if (oldest->repeats > 0) out.push_back(summary(*oldest));
      lines_.erase(oldest);
    }
    lines_.push_back({{level, text}, now, 0});
    out.push_back({level, text});
    return out;
  }
  ++it->repeats;
  if (now - it->logged >= window) {
    out.push_back(summary(*it));
    it->repeats = 0;
    it->logged = now;
  }
  return out;
}

std::vector<logged_line> repeat_summary::flush() {
  std::vector<logged_line> out;
  for (followed& f : lines_) {
    if (f.repeats > 0) out.push_back(summary(f));
    f.repeats = 0;
  }
  return out;
}

logged_line repeat_summary::summary(const followed& f) {
  return {f.line.level, f.line.text + " (repeated " + std::to_string(f.repeats) +
                            (f.repeats == 1 ? " time)" : " times)")};
}

}  // namespace tavik_soapy
