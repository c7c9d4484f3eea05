// The settings the host keeps for the plug-in between its runs, as text:
// the five of the first releases, then the frequency correction, the
// receiver chosen by serial and the order of I and Q in each sample.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include "extio/plugin.h"

namespace extio {

namespace {

constexpr const char* q_first_text = "Q first";
constexpr const char* i_first_text = "I first";

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Leading white space, an optional sign, decimal digits up to the first other
// character; no digits give 0, and a value beyond [low, high] gives the
// nearer limit.
std::int64_t parse_decimal(const char* text, std::int64_t low, std::int64_t high) {
  while (is_space(*text)) ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  // Accumulated as a magnitude that stops growing once past both limits.
  const std::uint64_t cap = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (magnitude > (cap + 1) / 10) {
      magnitude = cap + 1;
      continue;
    }
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(*text - '0');
    if (magnitude > cap) magnitude = cap + 1;
  }
  if (negative) {
    std::uint64_t low_magnitude = 0u - static_cast<std::uint64_t>(low);
    return magnitude >= low_magnitude ? low : -static_cast<std::int64_t>(magnitude);
  }
  return magnitude >= static_cast<std::uint64_t>(high) ? high
                                                       : static_cast<std::int64_t>(magnitude);
}

// Whether the text holds a number as parse_decimal reads it: some digits.
bool has_digits(const char* text) {
  while (is_space(*text)) ++text;
  if (*text == '-' || *text == '+') ++text;
  return *text >= '0' && *text <= '9';
}

std::int32_t parse_int32(const char* text) {
  return static_cast<std::int32_t>(parse_decimal(text, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
}

// The rate and its index are restored together, whichever of the two the
// host hands back, so that GetHWSR and the index never disagree.
void restore_rate_index(std::int32_t index) {
  plugin.sample_rate_index.store(index);
  plugin.sample_rate_hz.store(ladder_hz[static_cast<std::size_t>(index)]);
  plugin.rate_restored = true;
}

void restore_rate_hz(std::uint32_t hz) {
  for (std::int32_t i = 0; i < sample_rate_count; ++i)
    if (ladder_hz[static_cast<std::size_t>(i)] == hz) return restore_rate_index(i);
}

// A restored index outside its list is dropped: a host reads its list at
// the index the getter reports.
void restore_index(std::atomic<std::int32_t>& into, bool& restored, const char* text,
                   std::int32_t count) {
  std::int32_t v = parse_int32(text);
  if (v < 0 || v >= count) return;
  into.store(v);
  restored = true;
}

// A correction as the setting holds it: the clients' one rule for its text,
// kept only within +-200 ppm.
bool parse_centi_ppm(const char* text, std::int32_t* out) {
  std::int64_t centi = 0;
  if (!tavik::parse_correction_centi_ppm(text, &centi) ||
      centi < -tavik::max_correction_centi_ppm || centi > tavik::max_correction_centi_ppm)
    return false;
  *out = static_cast<std::int32_t>(centi);
  return true;
}

// A receiver's serial number as the setting holds it: the clients' one rule
// for its text, kept as the receiver gives it; "" for the first free
// receiver. Anything else is refused (false).
bool parse_serial(const char* text, char (&out)[SDR_TEXT_LEN]) {
  if (*text != '\0') return tavik::parse_serial_number(text, out);
  std::memset(out, 0, SDR_TEXT_LEN);
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_text_any_case(const char* a, const char* b) {
  for (; lower(*a) == lower(*b); ++a, ++b)
    if (*a == '\0') return true;
  return false;
}

// The sample order's two texts, in any case; anything else is refused (false).
bool parse_order(const char* text, bool* i_first) {
  const bool i = same_text_any_case(text, i_first_text);
  if (!i && !same_text_any_case(text, q_first_text)) return false;
  *i_first = i;
  return true;
}

// Each setting's value text, written into a host buffer of EXTIO_SETTING_TEXT_BYTES.

void show_lo_frequency(char* value) {
  std::snprintf(value, EXTIO_SETTING_TEXT_BYTES, "%lld",
                static_cast<long long>(plugin.lo_frequency.load()));
}

void show_sample_rate(char* value) {  // the unsigned rate's 32 bits, shown signed
  std::snprintf(value, EXTIO_SETTING_TEXT_BYTES, "%ld",
                static_cast<long>(static_cast<std::int32_t>(plugin.sample_rate_hz.load())));
}

void show_att_index(char* value) {
  std::snprintf(value, EXTIO_SETTING_TEXT_BYTES, "%d", plugin.att_index.load());
}

void show_mgc_index(char* value) {
  std::snprintf(value, EXTIO_SETTING_TEXT_BYTES, "%d", plugin.mgc_index.load());
}

void show_sample_rate_index(char* value) {
  std::snprintf(value, EXTIO_SETTING_TEXT_BYTES, "%d", plugin.sample_rate_index.load());
}

void show_correction(char* value) {  // as few decimals as it needs: 0, 2.5, -0.25
  tavik::centi_ppm_text(value, EXTIO_SETTING_TEXT_BYTES, plugin.correction_centi_ppm.load());
  std::size_t n = std::strlen(value);
  while (value[n - 1] == '0') value[--n] = '\0';
  if (value[n - 1] == '.') value[--n] = '\0';
}

void show_receiver_serial(char* value) {
  std::snprintf(value, EXTIO_SETTING_TEXT_BYTES, "%s", plugin.receiver_serial);
}

void show_order(char* value) {
  std::snprintf(value, EXTIO_SETTING_TEXT_BYTES, "%s",
                plugin.i_first.load() ? i_first_text : q_first_text);
}

// What each setting does with a restored value. What the getters report
// from now on is what the receiver runs with: an open device is sent the
// value at once, a closed one by the start that opens it. Values the
// receiver cannot have (an index outside its list, a rate off the ladder, a
// frequency that is no number) are ignored.

// A frequency the receiver cannot tune to is taken as the nearer end of its
// range at once, not only once a device is open.
void restore_lo_frequency(const char* value, bool& lo_moved) {
  if (!has_digits(value)) return;
  std::int64_t lo = parse_decimal(value, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max());
  if (has_device()) {
    set_hw_lo64(lo, lo_moved);
    return;
  }
  const std::int64_t used =
      std::clamp<std::int64_t>(lo, tavik::frequency_range.min, tavik::frequency_range.max);
  plugin.lo_frequency.store(used);
  lo_moved = used != lo;
}

void restore_sample_rate(const char* value, bool&) {
  restore_rate_hz(static_cast<std::uint32_t>(parse_int32(value)));
  apply_host_values();
}

void restore_att_index(const char* value, bool&) {
  restore_index(plugin.att_index, plugin.att_restored, value, attenuator_count);
  apply_host_values();
}

void restore_mgc_index(const char* value, bool&) {
  restore_index(plugin.mgc_index, plugin.mgc_restored, value, gain_count);
  apply_host_values();
}

void restore_sample_rate_index(const char* value, bool&) {
  std::int32_t v = parse_int32(value);
  if (v >= 0 && v < sample_rate_count) restore_rate_index(v);
  apply_host_values();
}

// Applied at once: an open device is retuned to the LO it has.
void restore_correction(const char* value, bool&) {
  std::int32_t centi = 0;
  if (!parse_centi_ppm(value, &centi)) return;
  plugin.correction_centi_ppm.store(centi);
  send_lo();
}

void restore_receiver_serial(const char* value, bool&) {  // for the next open
  if (parse_serial(value, plugin.receiver_serial)) plugin.receiver_serial_from_file = false;
}

// From the next block on; the status call 135 is made or left out at OpenHW.
void restore_order(const char* value, bool&) {
  bool i_first = false;
  if (parse_order(value, &i_first)) plugin.i_first.store(i_first);
}

struct setting_row {
  setting index;
  const char* name;
  void (*show)(char* value);
  void (*restore)(const char* value, bool& lo_moved);
};

// The settings as hosts store them: names and order are theirs to keep.
constexpr setting_row settings[] = {
    {setting::lo_frequency, "LO frequency", show_lo_frequency, restore_lo_frequency},
    {setting::sample_rate, "sample rate", show_sample_rate, restore_sample_rate},
    {setting::att_index, "att index", show_att_index, restore_att_index},
    {setting::mgc_index, "mgc index", show_mgc_index, restore_mgc_index},
    {setting::sample_rate_index, "sample rate index", show_sample_rate_index,
     restore_sample_rate_index},
    {setting::correction, "ppm correction", show_correction, restore_correction},
    {setting::receiver_serial, "receiver serial", show_receiver_serial, restore_receiver_serial},
    {setting::iq_order, "I/Q order", show_order, restore_order},
};
constexpr std::int32_t setting_count = static_cast<std::int32_t>(std::size(settings));

constexpr bool rows_in_index_order() {
  for (std::size_t i = 0; i < std::size(settings); ++i)
    if (settings[i].index != static_cast<setting>(i)) return false;
  return true;
}
static_assert(rows_in_index_order(), "each setting's row sits at its index");

const setting_row* setting_at(std::int32_t index) {
  if (index < 0 || index >= setting_count) return nullptr;
  return &settings[index];
}

}  // namespace

std::int32_t get_setting(std::int32_t index, char* description, char* value) {
  const setting_row* row = setting_at(index);
  if (row == nullptr || description == nullptr || value == nullptr) return EXTIO_NO_SUCH_SETTING;
  lock_scope hold(plugin.state_lock);
  std::snprintf(description, EXTIO_SETTING_TEXT_BYTES, "%s", row->name);
  row->show(value);
  return 0;
}

void restore_setting(std::int32_t index, const char* value, bool& lo_moved) {
  lo_moved = false;
  const setting_row* row = setting_at(index);
  if (value == nullptr || row == nullptr) return;
  lock_scope hold(plugin.state_lock);
  row->restore(value, lo_moved);
}

// The host's own restore: the settings file is then not applied.
void set_setting(std::int32_t index, const char* value, bool& lo_moved) {
  plugin.host_restored_settings.store(true);
  restore_setting(index, value, lo_moved);
}

}  // namespace extio
