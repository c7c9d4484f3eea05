// Tuning (the LO as the host asked for it, sent corrected), and the sample-rate, attenuator, gain
// and gain-mode lists the host shows and selects from. The lists are built from the device's
// ranges.
#include <cstring>

#include "extio/plugin.h"

namespace extio {

namespace {

const device_caps& caps() { return plugin.handle.load()->caps; }
const sdr_api& api() { return *plugin.api.load(); }

bool attenuator_value(std::int32_t index, std::int64_t* v) {
  return tavik::attenuator_entry(caps().attenuator_range, index, v);
}

bool gain_value(std::int32_t index, std::int64_t* v) {
  return tavik::gain_entry(caps().gain_range, index, v);
}

bool in_sample_rate_list(std::int32_t index) { return index >= 0 && index < sample_rate_count; }

// The repeat guard of the attenuator and gain setters: the index applied last
// is not sent again, but the host's index follows its choice even when a
// restored setting changed it since. last_applied is -1 while nothing was
// applied, which is no index: a host's -1 is refused as any index off the list.
bool repeats_last_applied(std::int32_t index, const std::atomic<std::int32_t>& last_applied,
                          std::atomic<std::int32_t>& selected) {
  if (index < 0 || index != last_applied.load()) return false;
  selected.store(index);
  return true;
}

}  // namespace

std::int64_t set_hw_lo64(std::int64_t lo_hz, bool& lo_moved) {
  std::int64_t used = lo_hz;
  std::int64_t result = 0;
  if (has_device()) {
    const value_range& r = caps().frequency_range;
    if (lo_hz < r.min) {
      used = r.min;
      // The result is min negated in 32 bits, then widened.
      result = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(r.min));
    } else if (lo_hz > r.max) {
      used = r.max;
      result = r.max;
    }
  }
  plugin.lo_frequency.store(used);
  send_lo();
  lo_moved = used != lo_hz;
  return result;
}

void send_lo() {
  if (!has_device()) return;
  const double ppm = plugin.correction_centi_ppm.load() / 100.0;
  api().set_frequency(
      plugin.handle.load(),
      tavik::corrected_frequency(static_cast<std::uint64_t>(plugin.lo_frequency.load()), ppm,
                                 caps().frequency_range));
}

std::int32_t get_sample_rate(std::int32_t index, double* rate) {
  if (!has_device() || !in_sample_rate_list(index) || rate == nullptr) return EXTIO_REFUSED;
  *rate = static_cast<double>(
      api().sample_rate_at(plugin.handle.load(), static_cast<std::uint32_t>(index)));
  return EXTIO_ACCEPTED;
}

std::int32_t set_sample_rate(std::int32_t index) {
  if (!has_device() || !in_sample_rate_list(index)) return EXTIO_REFUSED;
  sdr_handle* h = plugin.handle.load();
  std::uint32_t rate = api().sample_rate_at(h, static_cast<std::uint32_t>(index));
  plugin.sample_rate_hz.store(rate);
  plugin.sample_rate_index.store(index);
  api().set_sample_rate(h, rate);
  plugin.last_rate_applied.store(rate);
  return EXTIO_ACCEPTED;
}

// The bandwidth is not known to the plug-in: accepted indices report 0.
std::int32_t get_bandwidth(std::int32_t index) {
  if (!has_device() || !in_sample_rate_list(index)) return EXTIO_REFUSED;
  return EXTIO_ACCEPTED;
}

std::int32_t get_attenuator(std::int32_t index, float* db) {
  std::int64_t v = 0;
  if (!has_device() || db == nullptr || !attenuator_value(index, &v)) return EXTIO_REFUSED;
  *db = static_cast<float>(v - caps().attenuator_range.max);
  return EXTIO_ACCEPTED;
}

std::int32_t set_attenuator(std::int32_t index) {
  if (repeats_last_applied(index, plugin.last_att_applied, plugin.att_index)) return EXTIO_ACCEPTED;
  std::int64_t v = 0;
  if (plugin.handle.load() == nullptr || !attenuator_value(index, &v)) return EXTIO_REFUSED;
  plugin.att_index.store(index);
  const tavik::attenuator_split split =
      tavik::split_attenuator_entry(caps().attenuator_range, index);
  sdr_handle* h = plugin.handle.load();
  api().set_attenuation(h, split.attenuation);
  api().set_gain_stage(h, split.gain_stage);
  plugin.last_att_applied.store(index);
  return EXTIO_ACCEPTED;
}

std::int32_t get_mgc(std::int32_t index, float* db) {
  std::int64_t v = 0;
  if (!has_device() || db == nullptr || !gain_value(index, &v)) return EXTIO_REFUSED;
  *db = static_cast<float>(v);
  return EXTIO_ACCEPTED;
}

std::int32_t set_mgc(std::int32_t index) {
  if (repeats_last_applied(index, plugin.last_mgc_applied, plugin.mgc_index)) return EXTIO_ACCEPTED;
  std::int64_t v = 0;
  if (plugin.handle.load() == nullptr || !gain_value(index, &v)) return EXTIO_REFUSED;
  plugin.mgc_index.store(index);
  api().set_gain(plugin.handle.load(), static_cast<std::uint8_t>(v));
  plugin.last_mgc_applied.store(index);
  return EXTIO_ACCEPTED;
}

void apply_host_values() {
  if (!has_device()) return;
  if (std::uint32_t rate = plugin.sample_rate_hz.load();
      rate != 0 && rate != plugin.last_rate_applied.load()) {
    api().set_sample_rate(plugin.handle.load(), rate);
    plugin.last_rate_applied.store(rate);
  }
  set_attenuator(plugin.att_index.load());
  set_mgc(plugin.mgc_index.load());
}

// One gain mode, manual: there is no automatic gain control.
std::int32_t get_agc(std::int32_t index, char* text) {
  if (index != 0 || text == nullptr) return EXTIO_REFUSED;
  std::memcpy(text, "MGC", 4);
  return EXTIO_ACCEPTED;
}

}  // namespace extio
