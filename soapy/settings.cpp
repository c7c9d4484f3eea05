// The device's lifetime and settings: identity, channels, tuning, sample
// rates and gains. Every value is sent through sdr_api and kept here, so
// that a getter reports what the receiver was last told, and so that a
// receiver opened again is sent the same.
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "soapy/library_log.h"
#include "soapy/receiver_device.h"
#include "soapy/steps.h"

namespace tavik_soapy {

namespace {

constexpr char offset_arg[] = "OFFSET";

// A ladder entry counts as asked for when the request is this close to it
// (the ladder's whole-hertz values name the exact rates too).
constexpr double rate_match_hz = 1.0;

void check_frequency_element(const std::string& name) {
  if (name != rf_element && name != correction_element)
    throw std::invalid_argument("tavik: no frequency element " + name);
}

void check_sent(bool taken, const char* what) {
  if (!taken) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "tavik: the library did not take the %s command", what);
    throw std::runtime_error(std::string("tavik: ") + what + " command not taken");
  }
}

// A version the library reported; empty when it is not known (all zero).
std::string version_text(const tavik_version& v) {
  if (v.major == 0 && v.minor == 0 && v.build == 0) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u", unsigned{v.major}, unsigned{v.minor},
                unsigned{v.build});
  return text;
}

// A NaN or infinite gain is a caller's fault, not a request for an end.
void check_gain_value(double db) {
  if (!std::isfinite(db))
    throw std::invalid_argument("tavik: a gain must be a number of dB, not " + std::to_string(db));
}

}  // namespace

double number_arg(const SoapySDR::Kwargs& args, const char* key, double otherwise,
                  const char* unit) {
  const auto it = args.find(key);
  if (it == args.end() || it->second.empty()) return otherwise;
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(it->second, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != it->second.size() || !std::isfinite(value))
    throw std::invalid_argument(std::string("tavik: ") + key + "=" + it->second +
                                " is not a number of " + unit);
  return value;
}

double correction_arg(const SoapySDR::Kwargs& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || it->second.empty()) return 0.0;
  std::int64_t centi = 0;
  if (!tavik::parse_correction_centi_ppm(it->second, &centi))
    throw std::invalid_argument(std::string("tavik: ") + key + "=" + it->second +
                                " is not a correction in ppm, e.g. 2.5");
  return static_cast<double>(centi) / 100;
}

receiver_device::receiver_device(const sdr_api* api, sdr_handle* handle)
    : api_(api),
      handle_(handle),
      name_(text_field(handle->name)),
      serial_(text_field(handle->serial)),
      caps_(handle->caps),
      block_samples_(handle->format.samples_per_block),
      drain_buf_(std::size_t{handle->format.samples_per_block} * bytes_per_sample) {
  for (std::uint32_t i = 0; i < rate_count; ++i) ladder_hz_[i] = api_->sample_rate_at(handle_, i);
  std::lock_guard<std::mutex> hold(lock_);
  apply_rate(default_rate_index);
  apply_front_end(front_end_steps(caps_.attenuator_range).nearest(default_front_end_db));
  apply_gain(gain_steps(caps_.gain_range).nearest(default_gain_db));
}

receiver_device::~receiver_device() {
  if (stream_ != nullptr) closeStream(reinterpret_cast<SoapySDR::Stream*>(stream_));
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (handle_ != nullptr) api_->close(handle_);
    handle_ = nullptr;
  }
  flush_library_console();
  note_closed(serial_);
}

// After a stream fault the library's status stays set until its device is
// closed: the receiver is opened again, as the ExtIO plug-in does, and sent
// everything this device reports.
bool receiver_device::reopen() {
  if (handle_ != nullptr) api_->close(handle_);
  handle_ = api_->open(SDR_DEVICE_RECEIVER);
  if (handle_ == nullptr) {
    SoapySDR::log(SOAPY_SDR_ERROR, "tavik: the receiver could not be opened again");
    return false;
  }
  if (text_field(handle_->serial) != serial_) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "tavik: found receiver %s instead of %s",
                   text_field(handle_->serial).c_str(), serial_.c_str());
    api_->close(handle_);
    handle_ = nullptr;
    return false;
  }
  try {
    apply_rate(rate_index_);
    apply_front_end(front_end_index_);
    apply_gain(gain_index_);
    if (tuned_) apply_tuning();
  } catch (const std::exception&) {
    return false;
  }
  needs_reopen_ = false;
  return true;
}

// ---- Identification and channels ----

std::string receiver_device::getDriverKey() const { return driver_key; }

std::string receiver_device::getHardwareKey() const { return name_; }

SoapySDR::Kwargs receiver_device::getHardwareInfo() const {
  SoapySDR::Kwargs info = {
      {"name", name_}, {"serial", serial_}, {"library_version", TAVIK_VERSION}};
  // What the library knows of D3XX and of the receiver's link.
  tavik_info facts{};
  if (tavik_get_info(handle_, &facts)) {
    const std::pair<const char*, std::string> versions[] = {
        {"d3xx_library_version", version_text(facts.d3xx_library)},
        {"d3xx_driver_version", version_text(facts.d3xx_driver)},
    };
    // Each version says so where it is the emulator's, as every report of the bridge does.
    const char* const emulated = facts.d3xx_emulated != 0 ? " (emulated)" : "";
    for (const auto& [key, text] : versions)
      if (!text.empty()) info[key] = text + emulated;
    if (facts.usb_generation != 0) info["usb"] = std::to_string(facts.usb_generation);
  }
  return info;
}

size_t receiver_device::getNumChannels(int direction) const {
  return direction == SOAPY_SDR_RX ? 1 : 0;
}

bool receiver_device::getFullDuplex(int, size_t) const { return false; }

std::vector<std::string> receiver_device::listAntennas(int direction, size_t channel) const {
  if (!has_channel(direction, channel)) return {};
  return {antenna_name};
}

std::string receiver_device::getAntenna(int direction, size_t channel) const {
  if (!has_channel(direction, channel)) return "";
  return antenna_name;
}

// One antenna, nothing to choose: programs restore the name they saved,
// empty for a device they have not seen before, and do not expect a throw.
void receiver_device::setAntenna(int direction, size_t channel, const std::string& name) {
  check_channel(direction, channel);
  if (!name.empty() && name != antenna_name)
    SoapySDR::logf(SOAPY_SDR_WARNING, "tavik: no antenna %s; the receiver has one, %s",
                   name.c_str(), antenna_name);
}

// Nothing the receiver has can be written as a setting: its name and serial
// number are in the hardware info and in what find lists, and a published
// read-only setting is saved and written back by programs that store every
// setting (and then passed back as a device argument, garbled).
SoapySDR::ArgInfoList receiver_device::getSettingInfo() const { return {}; }

std::string receiver_device::readSetting(const std::string& key) const {
  if (key == "serial") return serial_;
  if (key == "name") return name_;
  SoapySDR::logf(SOAPY_SDR_WARNING, "tavik: no setting %s", key.c_str());
  return "";
}

void receiver_device::writeSetting(const std::string& key, const std::string&) {
  SoapySDR::logf(SOAPY_SDR_WARNING, "tavik: setting %s cannot be written", key.c_str());
}

// ---- Gains ----
// "ATT" is the attenuator and the gain stage together, in dB of gain (-30 is
// the most attenuation), "GAIN" the gain after them. The overall gain fills
// the front end first. Without a handle (a reopen failed) a value is only
// kept, and sent by the next open.

std::vector<std::string> receiver_device::listGains(int direction, size_t channel) const {
  if (!has_channel(direction, channel)) return {};
  return {front_end_gain, gain_element};
}

bool receiver_device::hasGainMode(int, size_t) const { return false; }

void receiver_device::apply_front_end(int index) {
  if (handle_ != nullptr) {
    const front_end_split split = split_front_end(caps_.attenuator_range, index);
    check_sent(api_->set_attenuation(handle_, split.attenuation), "attenuation");
    check_sent(api_->set_gain_stage(handle_, split.gain_stage), "gain stage");
  }
  front_end_index_ = index;
}

void receiver_device::apply_gain(int index) {
  if (handle_ != nullptr) {
    const step_list steps = gain_steps(caps_.gain_range);
    check_sent(api_->set_gain(handle_, static_cast<std::uint8_t>(steps.value(index))), "gain");
  }
  gain_index_ = index;
}

void receiver_device::setGain(int direction, size_t channel, double value) {
  check_channel(direction, channel);
  check_gain_value(value);
  const step_list front = front_end_steps(caps_.attenuator_range);
  const step_list gain = gain_steps(caps_.gain_range);
  const double total = std::clamp(value, front.min + gain.min, front.max() + gain.max());
  const int front_index = front.nearest(std::min(total - gain.min, front.max()));
  const int gain_index = gain.nearest(total - front.value(front_index));
  std::lock_guard<std::mutex> hold(lock_);
  apply_front_end(front_index);
  apply_gain(gain_index);
}

void receiver_device::setGain(int direction, size_t channel, const std::string& name,
                              double value) {
  check_channel(direction, channel);
  check_gain_value(value);
  if (name == front_end_gain) {
    const int index = front_end_steps(caps_.attenuator_range).nearest(value);
    std::lock_guard<std::mutex> hold(lock_);
    apply_front_end(index);
  } else if (name == gain_element) {
    const int index = gain_steps(caps_.gain_range).nearest(value);
    std::lock_guard<std::mutex> hold(lock_);
    apply_gain(index);
  } else {
    throw std::invalid_argument("tavik: no gain element " + name);
  }
}

double receiver_device::getGain(int direction, size_t channel) const {
  return getGain(direction, channel, front_end_gain) + getGain(direction, channel, gain_element);
}

double receiver_device::getGain(int direction, size_t channel, const std::string& name) const {
  if (!has_channel(direction, channel)) return 0.0;
  std::lock_guard<std::mutex> hold(lock_);
  if (name == front_end_gain)
    return front_end_steps(caps_.attenuator_range).value(front_end_index_);
  if (name == gain_element) return gain_steps(caps_.gain_range).value(gain_index_);
  throw std::invalid_argument("tavik: no gain element " + name);
}

SoapySDR::Range receiver_device::getGainRange(int direction, size_t channel) const {
  if (!has_channel(direction, channel)) return {};
  const step_list front = front_end_steps(caps_.attenuator_range);
  const step_list gain = gain_steps(caps_.gain_range);
  return {front.min + gain.min, front.max() + gain.max(), std::min(front.step, gain.step)};
}

SoapySDR::Range receiver_device::getGainRange(int direction, size_t channel,
                                              const std::string& name) const {
  if (!has_channel(direction, channel)) return {};
  step_list steps{};
  if (name == front_end_gain) {
    steps = front_end_steps(caps_.attenuator_range);
  } else if (name == gain_element) {
    steps = gain_steps(caps_.gain_range);
  } else {
    throw std::invalid_argument("tavik: no gain element " + name);
  }
  return {steps.min, steps.max(), steps.step};
}

// ---- Frequency ----
// Two elements: "RF", and "CORR", the frequency correction in ppm. The
// overall frequency is the RF frequency alone and tunes only RF, so the
// correction holds through every retune (SoapySDR's own spread would set
// CORR to 0 each time). With OFFSET the receiver is tuned that far from the
// frequency asked for (the wanted signal then sits at -OFFSET in the
// samples), and a value given for "RF" itself wins over both. The frequency
// reported is the one asked for; the receiver is sent it corrected. A
// correction beyond +-200 ppm is clamped to the end, with a warning.

void receiver_device::apply_tuning() {
  const std::uint64_t sent =
      tavik::corrected_frequency(frequency_hz_, correction_ppm_, caps_.frequency_range);
  if (handle_ != nullptr) check_sent(api_->set_frequency(handle_, sent), "frequency");
}

void receiver_device::setFrequency(int direction, size_t channel, double frequency,
                                   const SoapySDR::Kwargs& args) {
  double rf = frequency + number_arg(args, offset_arg, 0.0, "Hz");
  const auto named = args.find(rf_element);
  if (named != args.end() && named->second != "DEFAULT")
    rf = number_arg(args, rf_element, rf, "Hz");
  setFrequency(direction, channel, rf_element, rf, args);
}

void receiver_device::setFrequency(int direction, size_t channel, const std::string& name,
                                   double frequency, const SoapySDR::Kwargs&) {
  check_channel(direction, channel);
  check_frequency_element(name);
  if (std::isnan(frequency)) throw std::invalid_argument("tavik: frequency is not a number");
  if (name == correction_element) {
    setFrequencyCorrection(direction, channel, frequency);
    return;
  }
  const value_range& range = caps_.frequency_range;
  const double hz = std::clamp(std::round(frequency), static_cast<double>(range.min),
                               static_cast<double>(range.max));
  std::lock_guard<std::mutex> hold(lock_);
  const std::uint64_t before = frequency_hz_;
  frequency_hz_ = static_cast<std::uint64_t>(hz);
  try {
    apply_tuning();
  } catch (...) {
    frequency_hz_ = before;
    throw;
  }
  tuned_ = true;
}

double receiver_device::getFrequency(int direction, size_t channel) const {
  return getFrequency(direction, channel, rf_element);
}

double receiver_device::getFrequency(int direction, size_t channel, const std::string& name) const {
  if (!has_channel(direction, channel)) return 0.0;
  check_frequency_element(name);
  std::lock_guard<std::mutex> hold(lock_);
  if (name == correction_element) return correction_ppm_;
  return static_cast<double>(frequency_hz_);
}

std::vector<std::string> receiver_device::listFrequencies(int direction, size_t channel) const {
  if (!has_channel(direction, channel)) return {};
  return {rf_element, correction_element};
}

SoapySDR::RangeList receiver_device::getFrequencyRange(int direction, size_t channel) const {
  return getFrequencyRange(direction, channel, rf_element);
}

SoapySDR::RangeList receiver_device::getFrequencyRange(int direction, size_t channel,
                                                       const std::string& name) const {
  if (!has_channel(direction, channel)) return {};
  check_frequency_element(name);
  if (name == correction_element)
    return {SoapySDR::Range(-tavik::max_correction_ppm, tavik::max_correction_ppm)};
  const value_range& range = caps_.frequency_range;
  return {SoapySDR::Range(static_cast<double>(range.min), static_cast<double>(range.max))};
}

bool receiver_device::hasFrequencyCorrection(int direction, size_t channel) const {
  return has_channel(direction, channel);
}

void receiver_device::setFrequencyCorrection(int direction, size_t channel, double ppm) {
  check_channel(direction, channel);
  if (std::isnan(ppm)) throw std::invalid_argument("tavik: frequency correction is not a number");
  const double taken = std::clamp(ppm, -tavik::max_correction_ppm, tavik::max_correction_ppm);
  if (taken != ppm)
    SoapySDR::logf(SOAPY_SDR_WARNING,
                   "tavik: a frequency correction of %g ppm is beyond the receiver's %g; using %g",
                   ppm, tavik::max_correction_ppm, taken);
  std::lock_guard<std::mutex> hold(lock_);
  const double before = correction_ppm_;
  correction_ppm_ = taken;
  try {
    if (tuned_) apply_tuning();
  } catch (...) {
    correction_ppm_ = before;
    throw;
  }
}

double receiver_device::getFrequencyCorrection(int direction, size_t channel) const {
  if (!has_channel(direction, channel)) return 0.0;
  std::lock_guard<std::mutex> hold(lock_);
  return correction_ppm_;
}

SoapySDR::ArgInfoList receiver_device::getFrequencyArgsInfo(int direction, size_t channel) const {
  if (!has_channel(direction, channel)) return {};
  SoapySDR::ArgInfo offset;
  offset.key = offset_arg;
  offset.name = "LO offset";
  offset.description = "Tune the receiver this far from the frequency asked for";
  offset.units = "Hz";
  offset.type = SoapySDR::ArgInfo::FLOAT;
  offset.value = "0.0";
  return {offset};
}

// ---- Sample rate and bandwidth ----
// The ladder's entries 0 to 9, reported at the rate the receiver really
// runs (39062.5 Hz, not the 39062 that is sent for it).

void receiver_device::apply_rate(std::uint32_t index) {
  if (handle_ != nullptr)
    check_sent(api_->set_sample_rate(handle_, api_->sample_rate_at(handle_, index)), "sample rate");
  rate_index_ = index;
}

double receiver_device::rate_hz() const { return exact_sample_rate(ladder_hz_[rate_index_]); }

void receiver_device::setSampleRate(int direction, size_t channel, double rate) {
  check_channel(direction, channel);
  if (!std::isfinite(rate) || !(rate > 0)) {
    throw std::invalid_argument("tavik: a sample rate must be a positive number of Hz, not " +
                                std::to_string(rate));
  }
  std::uint32_t best = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  for (std::uint32_t i = 0; i < rate_count; ++i) {
    const double distance = std::fabs(exact_sample_rate(ladder_hz_[i]) - rate);
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  const double chosen = exact_sample_rate(ladder_hz_[best]);
  if (best_distance > rate_match_hz)
    SoapySDR::logf(SOAPY_SDR_WARNING,
                   "tavik: %.1f Hz is not one of the receiver's sample rates; running at %.1f Hz",
                   rate, chosen);
  std::lock_guard<std::mutex> streaming(stream_lock_);
  std::unique_lock<std::mutex> hold(lock_);
  const bool changed = best != rate_index_;
  if (changed && reading()) {
    hold.unlock();
    restart_at_rate(*stream_, best);
    return;
  }
  apply_rate(best);
  if (changed) note_rate_change();
}

double receiver_device::getSampleRate(int direction, size_t channel) const {
  if (!has_channel(direction, channel)) return 0.0;
  std::lock_guard<std::mutex> hold(lock_);
  return rate_hz();
}

std::vector<double> receiver_device::listSampleRates(int direction, size_t channel) const {
  if (!has_channel(direction, channel)) return {};
  std::vector<double> rates;
  for (std::uint32_t hz : ladder_hz_) rates.push_back(exact_sample_rate(hz));
  std::sort(rates.begin(), rates.end());
  return rates;
}

SoapySDR::RangeList receiver_device::getSampleRateRange(int direction, size_t channel) const {
  SoapySDR::RangeList ranges;
  for (double rate : listSampleRates(direction, channel)) ranges.emplace_back(rate, rate);
  return ranges;
}

// The receiver has no filter of its own to set: the band it delivers is the
// complex sample rate.
double receiver_device::getBandwidth(int direction, size_t channel) const {
  return getSampleRate(direction, channel);
}

SoapySDR::RangeList receiver_device::getBandwidthRange(int direction, size_t channel) const {
  return getSampleRateRange(direction, channel);
}

}  // namespace tavik_soapy
