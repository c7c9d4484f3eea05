// The settings text parser on texts of any bytes. The first input byte picks
// the setting (the seven and some outside), the rest is the NUL-terminated text.
// Every setting then shows as a text that, stored again, shows the same, and
// no index, rate or LO lies outside the receiver's lists and range.
//
// The whole input is then read as the contents of the plug-in's settings
// file, as the file's reader takes it: the same holds afterwards, and the
// file written for the settings it left, read again, changes none of them
// (and moves no LO: only a value beyond the range is moved to its end).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "extio/plugin.h"
#include "extio/settings_file.h"

// The state settings.cpp works on; the plug-in defines it in lifecycle.cpp,
// with the host's callback, which no device here ever calls for.
constinit extio::plugin_state extio::plugin{};
void extio::status_call(std::int32_t) { std::abort(); }

namespace {

constexpr std::int32_t indices[] = {
    0,
    1,
    2,
    3,
    4,
    -1,
    5,
    6,
    7,
    std::numeric_limits<std::int32_t>::min(),
    std::numeric_limits<std::int32_t>::max(),
};
constexpr std::int32_t setting_count = 8;
constexpr std::size_t host_buffer_bytes = 1024;

void clear_settings() {
  extio::plugin.lo_frequency = 0;
  extio::plugin.sample_rate_hz = 0;
  extio::plugin.att_index = 0;
  extio::plugin.mgc_index = 0;
  extio::plugin.sample_rate_index = 0;
  extio::plugin.correction_centi_ppm = 0;
  extio::plugin.rate_restored = false;
  extio::plugin.att_restored = false;
  extio::plugin.mgc_restored = false;
  extio::plugin.correction_centi_ppm = 0;
  extio::plugin.receiver_serial[0] = '\0';
  extio::plugin.receiver_serial_from_file = false;
  extio::plugin.i_first = false;
}

void check_within_lists() {
  const auto& p = extio::plugin;
  if (p.att_index < 0 || p.att_index >= extio::attenuator_count || p.mgc_index < 0 ||
      p.mgc_index >= extio::gain_count || p.sample_rate_index < 0 ||
      p.sample_rate_index >= extio::sample_rate_count)
    std::abort();
  if (p.lo_frequency < tavik::frequency_range.min || p.lo_frequency > tavik::frequency_range.max)
    std::abort();
  if (p.sample_rate_hz != 0 && std::find(extio::ladder_hz.begin(), extio::ladder_hz.end(),
                                         p.sample_rate_hz) == extio::ladder_hz.end())
    std::abort();
}

// Every setting, stored again as it shows, shows the same.
void check_round_trip() {
  auto description = std::make_unique<char[]>(host_buffer_bytes);
  auto value = std::make_unique<char[]>(host_buffer_bytes);
  auto again = std::make_unique<char[]>(host_buffer_bytes);
  bool lo_moved = false;
  for (std::int32_t i = 0; i < setting_count; ++i) {
    if (extio::get_setting(i, description.get(), value.get()) != 0) std::abort();
    extio::set_setting(i, value.get(), lo_moved);
    if (extio::get_setting(i, description.get(), again.get()) != 0) std::abort();
    if (std::strcmp(value.get(), again.get()) != 0) std::abort();
  }
}

// The file written for the settings, read back, leaves the same file.
void check_file_round_trip() {
  constexpr std::size_t bound = extio::settings_file_max_bytes;
  auto first = std::make_unique<char[]>(bound + 1);
  auto second = std::make_unique<char[]>(bound + 1);
  const std::size_t length = extio::format_settings_text(first.get(), bound);
  if (length == 0) std::abort();
  std::memcpy(second.get(), first.get(), length);
  if (extio::apply_settings_text(second.get(), length, false)) std::abort();
  const std::size_t again = extio::format_settings_text(second.get(), bound);
  if (again != length || std::memcmp(first.get(), second.get(), length) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  clear_settings();
  const std::int32_t index = indices[data[0] % std::size(indices)];
  auto text = std::make_unique<char[]>(size);  // size - 1 bytes and the NUL
  std::memcpy(text.get(), data + 1, size - 1);
  text[size - 1] = '\0';
  bool lo_moved = false;  // no device is open here: nothing is tuned, an LO only clamped
  extio::set_setting(index, text.get(), lo_moved);
  check_within_lists();
  // The host's buffers, on the heap and exactly their size.
  auto description = std::make_unique<char[]>(host_buffer_bytes);
  auto value = std::make_unique<char[]>(host_buffer_bytes);
  if (extio::get_setting(index, description.get(), value.get()) != 0 &&
      (index >= 0 && index < setting_count))
    std::abort();
  check_round_trip();

  // The input as a file's contents, from the start: all of it, or cut at
  // its half as by the reader's bound.
  clear_settings();
  auto contents = std::make_unique<char[]>(size + 1);
  std::memcpy(contents.get(), data, size);
  const bool cut = (data[0] & 0x80) != 0;
  extio::apply_settings_text(contents.get(), cut ? size / 2 : size, cut);
  check_within_lists();
  check_round_trip();
  check_file_round_trip();
  return 0;
}
