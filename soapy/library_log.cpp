#include "soapy/library_log.h"

#include <SoapySDR/Logger.hpp>

#include <array>
#include <mutex>
#include <string_view>

#include "tavik/codec/console.h"

namespace tavik_soapy {

namespace {

// Words that mark the library's lines about something that went wrong.
constexpr std::array<std::string_view, 5> error_marks = {
    "error", "failed", "not enough", "is full", "NULL",
};

std::mutex console_lock;
repeat_summary console_summary;  // guarded by console_lock

void log_lines(SoapySDRLogLevel level, const std::vector<std::string>& lines) {
  for (const std::string& text : lines) SoapySDR::logf(level, "tavik: %s", text.c_str());
}

void library_line(const char* line) {
  const std::string text(line);
  std::lock_guard<std::mutex> hold(console_lock);
  // Logged in order under the lock, so that a summary never overtakes its line.
  log_lines(library_line_level(text), console_summary.line(text, repeat_summary::clock::now()));
}

std::string without_line_end(const std::string& text) {
  const std::size_t end = text.find_last_not_of("\r\n");
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace

void route_library_console() { tavik::console_set_sink(library_line); }

void flush_library_console() {
  std::lock_guard<std::mutex> hold(console_lock);
  std::vector<std::string> held = console_summary.flush();
  if (!held.empty()) log_lines(library_line_level(held.front()), held);
}

SoapySDRLogLevel library_line_level(const std::string& line) {
  for (std::string_view mark : error_marks)
    if (line.find(mark) != std::string::npos) return SOAPY_SDR_WARNING;
  return SOAPY_SDR_DEBUG;
}

std::vector<std::string> repeat_summary::line(const std::string& raw, clock::time_point now) {
  const std::string text = without_line_end(raw);
  if (text.empty()) return {};
  std::vector<std::string> out;
  if (text == last_) {
    ++repeats_;
    if (now - last_logged_ < window) return {};
    out.push_back(summary());
    repeats_ = 0;
  } else {
    if (repeats_ > 0) out.push_back(summary());
    out.push_back(text);
    last_ = text;
    repeats_ = 0;
  }
  last_logged_ = now;
  return out;
}

std::vector<std::string> repeat_summary::flush() {
  if (repeats_ == 0) return {};
  std::vector<std::string> out{summary()};
  repeats_ = 0;
  return out;
}

std::string repeat_summary::summary() const {
  return last_ + " (repeated " + std::to_string(repeats_) + (repeats_ == 1 ? " time)" : " times)");
}

}  // namespace tavik_soapy
