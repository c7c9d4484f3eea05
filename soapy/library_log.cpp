/*
 * Each console line enters through a sink, passes under one mutex into a shared summary that holds
 * back repeats, and whatever the summary returns is logged at a level picked from its wording. The
 * summary has no timer and takes the time from its caller, so a held count comes out on a later
 * line or on a flush. Without a final flush the last counts stay unlogged.
 */
#include "soapy/library_log.h"

#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <string_view>

#include "tavik/base/console.h"

namespace tavik_soapy {

namespace {

// Words that mark the library's lines about something that went wrong.
constexpr std::array<std::string_view, 5> error_marks = {
    "error", "failed", "not enough", "is full", "NULL",
};

// Not recursive, and held while the log handler runs: a handler must not cause another library
// line on the same thread.
std::mutex console_lock;
repeat_summary console_summary;  // guarded by console_lock

void log_lines(SoapySDRLogLevel level, const std::vector<std::string>& lines) {
  // The text goes in as an argument, so a percent sign in it is not read as a format.
  for (const std::string& text : lines) SoapySDR::logf(level, "tavik: %s", text.c_str());
}

void library_line(const char* line) {
  const std::string text(line);
  std::lock_guard<std::mutex> hold(console_lock);
  // Logged in order under the lock, so that a summary never overtakes its line.
  log_lines(library_line_level(text), console_summary.line(text, repeat_summary::clock::now()));
}

std::string without_line_end(const std::string& text) {
  // "a\r\n" gives end 0 and so "a"; a text of line ends alone gives npos and so an empty string.
  const std::size_t end = text.find_last_not_of("\r\n");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace

void route_library_console() { tavik::console_set_sink(library_line); }

void flush_library_console() {
  std::lock_guard<std::mutex> hold(console_lock);
  for (const std::string& held : console_summary.flush())
    log_lines(library_line_level(held), {held});
}

SoapySDRLogLevel library_line_level(const std::string& line) {
  // The match is case-sensitive and may fall inside a longer word.
  for (std::string_view mark : error_marks)
    if (line.find(mark) != std::string::npos) return SOAPY_SDR_WARNING;
  return SOAPY_SDR_DEBUG;
}

std::vector<std::string> repeat_summary::line(const std::string& raw, clock::time_point now) {
  const std::string text = without_line_end(raw);
  if (text.empty()) return {};
  std::vector<std::string> out;
  // Counts whose second is over go out first, in the order they were seen.
  for (followed& f : lines_) {
    // The arriving line's own count is left for the code below, which adds this arrival first.
    if (f.repeats > 0 && now - f.logged >= window && f.text != text) {
      out.push_back(summary(f));
      f.repeats = 0;
      f.logged = now;
    }
  }
  auto it =
      std::find_if(lines_.begin(), lines_.end(), [&](const followed& f) { return f.text == text; });
  if (it == lines_.end()) {
    // A line that lost its place is logged as new when it returns, so its count must go out before
    // the erase.
    if (lines_.size() == followed_lines) {
      auto oldest = std::min_element(
          lines_.begin(), lines_.end(),
          [](const followed& a, const followed& b) { return a.logged < b.logged; });
      if (oldest->repeats > 0) out.push_back(summary(*oldest));
      lines_.erase(oldest);
    }
    lines_.push_back({text, now, 0});
    out.push_back(text);
    return out;
  }
  // Counted before the window is checked: arrivals at 0, 500 and 1000 ms give "repeated 2 times"
  // at the third.
  ++it->repeats;
  if (now - it->logged >= window) {
    out.push_back(summary(*it));
    it->repeats = 0;
    it->logged = now;
  }
  return out;
}

std::vector<std::string> repeat_summary::flush() {
  std::vector<std::string> out;
  for (followed& f : lines_) {
    if (f.repeats > 0) out.push_back(summary(f));
    // The entry and its logged time stay, so the line's next arrival still counts as a repeat.
    f.repeats = 0;
  }
  return out;
}

std::string repeat_summary::summary(const followed& f) {
  return f.text + " (repeated " + std::to_string(f.repeats) +
         (f.repeats == 1 ? " time)" : " times)");
}

}  // namespace tavik_soapy
