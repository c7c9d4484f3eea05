// What the receiver is, for everything that drives it: its command packet
// and codes, its stream format and the library's buffers for it, its ranges,
// the sample rates a client offers, the attenuator and gain lists and how an
// attenuator entry splits into attenuation and gain stage, and what a client
// starts with. The backend reports these ranges in device_caps;
// the clients build their lists from the caps of the open device with the
// helpers below, and use the constants where no device is open to ask. The
// rules by which every client reads a serial number's and a correction's text
// are here too.
//
// C++ only: a compile-time table beside the C interface, not part of it.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "tavik/api/tavik.h"

namespace tavik {

// ---- The command packet ----
//
// The one wire format of everything sent to the receiver on the OUT pipe;
// its replies carry the same header before their payload.
//
//   offset 0   u32 stream id (0)
//   offset 4   u32 header word: 0x80000000 | (12 + payload length)
//   offset 8   u32 command code (alternate forms carry the 0x80 bit)
//   offset 12  payload, then zero fill to 200 bytes
//
// Every field is little-endian.

inline constexpr std::size_t packet_size = 200;
inline constexpr std::size_t packet_header_word_offset = 4;
inline constexpr std::size_t packet_code_offset = 8;
inline constexpr std::size_t packet_payload_offset = 12;
inline constexpr std::size_t packet_header_size = 12;
inline constexpr std::uint32_t header_command_type = 0x80000000u;

// Command codes on the OUT pipe. A zero selector sends code | alternate_form.
namespace cmd {
inline constexpr std::uint32_t option = 1;
inline constexpr std::uint32_t frequency = 2;
inline constexpr std::uint32_t attenuation = 3;
inline constexpr std::uint32_t gain = 4;
inline constexpr std::uint32_t sample_rate = 5;
inline constexpr std::uint32_t start_stream = 6;
inline constexpr std::uint32_t stop_stream = 7;
inline constexpr std::uint32_t gain_stage = 8;
inline constexpr std::uint32_t hello = 9;
inline constexpr std::uint32_t goodbye = 10;
inline constexpr std::uint32_t read_serial = 65;
inline constexpr std::uint32_t config_transfer = 192;
inline constexpr std::uint32_t alternate_form = 0x80;
// The configuration block that config_transfer carries as its payload.
inline constexpr std::size_t config_block_size = 88;
}  // namespace cmd

static_assert(packet_payload_offset + cmd::config_block_size <= packet_size);

// ---- Stream format SDR_FORMAT_INT16, the receiver's ----

// Four bytes per sample: two little-endian int16, Q then I.
inline constexpr std::uint32_t bytes_per_sample = 4;
inline constexpr std::uint16_t samples_per_block = 4096;

// ---- The library's stream buffers ----

// What read_samples' buffer holds (see tavik.h): while it is full, the
// stream bytes that arrive are dropped.
inline constexpr std::uint32_t sample_buffer_size = 16'384'000;
// The library reads the stream pipe this many bytes at a time, or a whole
// multiple of it in each read it queues where the bridge's library queues.
inline constexpr std::uint32_t stream_read_size = 16'384;
// Reads kept pending on the stream pipe at most, where the bridge's library
// queues them (fewer at low rates).
inline constexpr std::size_t stream_queue_depth = 40;

static_assert(sample_buffer_size % stream_read_size == 0);

// ---- Ranges, as device_caps reports them ----

inline constexpr value_range frequency_range = {0, 1, 12'400'000'000};
inline constexpr value_range sample_rate_range = {100'000, 100'000, 40'000'000};
inline constexpr value_range attenuator_range = {0, 10, 30};
inline constexpr value_range gain_range = {0, 10, 30};
inline constexpr value_range aux_range = {100'000, 100'000, 40'000'000};

// ---- The name every receiver's handle carries (sdr_handle's name) ----

inline constexpr char receiver_name[] = "tavik_441_7";

// ---- Sample rates ----

// The rate every ladder entry divides.
inline constexpr std::uint32_t base_sample_rate_hz = 40'000'000;
// The ladder's entries 0 to 9 are offered; the later ones are too slow to be
// of use. They are whole hertz, as sample_rate_at gives them and the receiver
// is sent them (39062 for 40 MHz / 1024).
inline constexpr std::size_t offered_rate_count = 10;
inline constexpr std::array<std::uint32_t, offered_rate_count> offered_rates_hz = {
    40'000'000, 20'000'000, 5'000'000, 2'500'000, 1'250'000,
    625'000,    312'500,    156'250,   78'125,    39'062};

// The rate the receiver really runs at for a ladder entry: the base rate over
// the whole divisor that the entry's whole-hertz value rounds.
inline double exact_sample_rate(std::uint32_t ladder_hz) {
  if (ladder_hz == 0) return 0.0;
  const double base = base_sample_rate_hz;
  return base / std::round(base / ladder_hz);
}

// ---- The attenuator list: attenuator and gain stage together ----
//
// Entry i stands for v = step x i, from 0 up to the attenuator's max plus the
// top gain-stage level; in dB of gain it is v minus the attenuator's max
// (-30 to +40 dB in 10 dB steps for the receiver). Sending it splits v into a
// gain-stage level of 0, 20 or 40 and what the attenuator takes off.

// The highest gain-stage level.
inline constexpr std::int64_t top_gain_stage_db = 40;

// v for entry `index`, or false when the list has no such entry. Computed in
// 64 bits: a huge index must not wrap into the list.
constexpr bool attenuator_entry(const value_range& attenuator, std::int64_t index,
                                std::int64_t* v) {
  *v = std::int64_t{attenuator.step} * index;
  return index >= 0 && *v <= attenuator.max + top_gain_stage_db;
}

// The number of entries (1 for a range without a step).
constexpr int attenuator_entry_count(const value_range& attenuator) {
  const std::int64_t top = attenuator.max + top_gain_stage_db;
  return attenuator.step > 0 ? static_cast<int>(top / attenuator.step) + 1 : 1;
}

// What selecting an entry sends; gain_stage - attenuation is its dB of gain.
struct attenuator_split {
  std::uint8_t attenuation;
  std::uint8_t gain_stage;
};

constexpr attenuator_split split_attenuator_entry(const value_range& attenuator,
                                                  std::int64_t index) {
  const std::int64_t v = std::int64_t{attenuator.step} * index;
  const std::int64_t g = 20 * (v / 20);
  const std::int64_t stage = g <= top_gain_stage_db ? g : g - 20;
  const std::int64_t rest = g <= top_gain_stage_db ? v - g : v - g + 20;
  return {static_cast<std::uint8_t>(attenuator.max - rest), static_cast<std::uint8_t>(stage)};
}

// ---- The gain list ----

// Entry i is min + step x i, up to max (0 to 30 dB in 10 dB steps).
constexpr bool gain_entry(const value_range& gain, std::int64_t index, std::int64_t* v) {
  *v = std::int64_t{gain.min} + std::int64_t{gain.step} * index;
  return index >= 0 && *v <= gain.max;
}

constexpr int gain_entry_count(const value_range& gain) {
  const std::int64_t span = gain.max - gain.min;
  return gain.step > 0 ? static_cast<int>(span / gain.step) + 1 : 1;
}

inline constexpr int attenuator_count = attenuator_entry_count(attenuator_range);
inline constexpr int gain_count = gain_entry_count(gain_range);

// ---- Frequency correction ----
//
// A correction of p ppm says the receiver's reference runs p ppm fast: told f,
// it tunes to f x (1 + p x 1e-6). A client sends the frequency asked for
// divided by that, to the hertz and within the receiver's range, and keeps
// and reports the frequency asked for.

inline constexpr double max_correction_ppm = 200.0;

inline std::uint64_t corrected_frequency(std::uint64_t asked_hz, double ppm,
                                         const value_range& range) {
  const double hz = std::round(static_cast<double>(asked_hz) / (1.0 + ppm * 1e-6));
  const double low = static_cast<double>(range.min), high = static_cast<double>(range.max);
  return static_cast<std::uint64_t>(hz < low ? low : hz > high ? high : hz);
}

inline constexpr std::int32_t max_correction_centi_ppm =
    static_cast<std::int32_t>(max_correction_ppm * 100);

// A correction's text, read by this one rule in every client: an optional
// sign and decimal digits with at most one point (a point whatever the
// locale), spaces around; no exponent, hexadecimal, "inf" or "nan". Gives
// the value in hundredths of a ppm, rounded half away from zero. False for
// any other text; the range is the caller's to check, since some clients
// refuse a correction beyond it and others clamp it.
constexpr bool parse_correction_centi_ppm(std::string_view text, std::int64_t* centi_out) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  std::int64_t centi = 0;
  int digits = 0, decimals = -1;
  bool round_up = false;
  for (char c : text) {
    if (c == '.' && decimals < 0) {
      decimals = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    ++digits;
    if (decimals >= 0 && ++decimals > 2) {
      if (decimals == 3) round_up = c >= '5';
      continue;
    }
    // Far past any range; the bound keeps the sum from overflowing.
    if (centi > std::int64_t{1} << 50) return false;
    centi = centi * 10 + (c - '0');
  }
  if (digits == 0) return false;
  for (int d = decimals < 0 ? 0 : decimals; d < 2; ++d) centi *= 10;
  if (round_up) ++centi;
  *centi_out = negative ? -centi : centi;
  return true;
}

// A correction kept in hundredths of a ppm, as text with a point whatever the
// locale and two decimals: "2.50", "-0.25", "0.00".
inline void centi_ppm_text(char* out, std::size_t size, std::int32_t centi) {
  const std::int32_t magnitude = centi < 0 ? -centi : centi;
  std::snprintf(out, size, "%s%d.%02d", centi < 0 ? "-" : "", magnitude / 100, magnitude % 100);
}

// ---- Serial number ----
//
// The receiver tells its serial number as a 64-bit number, which a handle's
// serial writes in lower-case hexadecimal without leading zeros or prefix.

inline constexpr std::size_t max_serial_digits = 16;

// A serial number's text as a user gives it, read by this one rule in every
// client: an optional "0x" or "0X", then 1 to 16 hexadecimal digits in either
// case, and nothing else (no spaces, no sign). Writes it as a handle's serial
// gives it, NUL-padded, so that the two compare as text: "0X007A5E" is "7a5e".
// False for any other text, with nothing written; what an empty text means
// (any receiver) is the caller's to say.
constexpr bool parse_serial_number(std::string_view text, char (&serial_out)[SDR_TEXT_LEN]) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty() || text.size() > max_serial_digits) return false;
  char digits[max_serial_digits] = {};
  std::size_t n = 0;
  for (char c : text) {
    const bool upper = c >= 'A' && c <= 'F';
    if (!(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'f') && !upper) return false;
    if (n == 0 && c == '0') continue;
    digits[n++] = upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (n == 0) digits[n++] = '0';
  for (std::size_t i = 0; i < SDR_TEXT_LEN; ++i) serial_out[i] = i < n ? digits[i] : '\0';
  return true;
}

// ---- What a client starts with ----

inline constexpr std::size_t default_rate_index = 5;  // 625 kHz
inline constexpr std::int64_t default_attenuator_db = 20;
inline constexpr std::int64_t default_gain_db = 20;
// The same defaults as entries of the receiver's lists.
inline constexpr int default_attenuator_index =
    static_cast<int>((default_attenuator_db + attenuator_range.max) / attenuator_range.step);
inline constexpr int default_gain_index =
    static_cast<int>((default_gain_db - gain_range.min) / gain_range.step);

static_assert(attenuator_count == 8 && gain_count == 4);
static_assert(default_rate_index < offered_rate_count &&
              offered_rates_hz[default_rate_index] == 625'000);
static_assert(default_attenuator_index == 5 && default_gain_index == 2);
static_assert(split_attenuator_entry(attenuator_range, default_attenuator_index).gain_stage -
                  split_attenuator_entry(attenuator_range, default_attenuator_index).attenuation ==
              default_attenuator_db);

}  // namespace tavik
