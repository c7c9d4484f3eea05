// The device's lifetime and settings: identity, channels, tuning, sample
// rates and gains. Every value is sent through sdr_api and kept here, so
// that a getter reports what the receiver was last told.
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "soapy/receiver_device.h"
#include "soapy/steps.h"

namespace tavik_soapy {

namespace {

void check_frequency_element(const std::string& name) {
  if (name != rf_element) throw std::invalid_argument("tavik: no frequency element " + name);
}

SoapySDR::ArgInfo read_only_text(const char* key, const char* name, const char* description,
                                 std::string value) {
  SoapySDR::ArgInfo info;
  info.key = key;
  info.name = name;
  info.description = description;
  info.type = SoapySDR::ArgInfo::STRING;
  info.value = std::move(value);
  return info;
}

void check_sent(bool taken, const char* what) {
  if (!taken) {
    SoapySDR::logf(SOAPY_SDR_ERROR, "tavik: the library did not take the %s command", what);
    throw std::runtime_error(std::string("tavik: ") + what + " command not taken");
  }
}

}  // namespace

receiver_device::receiver_device(const sdr_api* api, sdr_handle* handle)
    : api_(api),
      handle_(handle),
      drain_buf_(std::size_t{handle->format.samples_per_block} * bytes_per_sample) {
  std::lock_guard<std::mutex> hold(lock_);
  apply_rate(default_rate_index);
  apply_front_end(front_end_steps(handle_->caps.attenuator_range).nearest(default_front_end_db));
  apply_gain(gain_steps(handle_->caps.gain_range).nearest(default_gain_db));
}

receiver_device::~receiver_device() {
  if (stream_ != nullptr) closeStream(reinterpret_cast<SoapySDR::Stream*>(stream_));
  const std::string serial = text_field(handle_->serial);
  {
    std::lock_guard<std::mutex> hold(lock_);
    api_->close(handle_);
  }
  note_closed(serial);
}

// ---- Identification and channels ----

std::string receiver_device::getDriverKey() const { return driver_key; }

std::string receiver_device::getHardwareKey() const { return text_field(handle_->name); }

SoapySDR::Kwargs receiver_device::getHardwareInfo() const {
  return {{"name", text_field(handle_->name)}, {"serial", text_field(handle_->serial)}};
}

size_t receiver_device::getNumChannels(int direction) const {
  return direction == SOAPY_SDR_RX ? 1 : 0;
}

bool receiver_device::getFullDuplex(int, size_t) const { return false; }

std::vector<std::string> receiver_device::listAntennas(int direction, size_t channel) const {
  check_channel(direction, channel);
  return {"RX"};
}

std::string receiver_device::getAntenna(int direction, size_t channel) const {
  check_channel(direction, channel);
  return "RX";
}

SoapySDR::ArgInfoList receiver_device::getSettingInfo() const {
  return {read_only_text("serial", "Serial number", "The receiver's serial number (read only)",
                         text_field(handle_->serial)),
          read_only_text("name", "Device name", "The receiver's device name (read only)",
                         text_field(handle_->name))};
}

std::string receiver_device::readSetting(const std::string& key) const {
  if (key == "serial") return text_field(handle_->serial);
  if (key == "name") return text_field(handle_->name);
  SoapySDR::logf(SOAPY_SDR_WARNING, "tavik: no setting %s", key.c_str());
  return "";
}

void receiver_device::writeSetting(const std::string& key, const std::string&) {
  SoapySDR::logf(SOAPY_SDR_WARNING, "tavik: setting %s cannot be written", key.c_str());
}

// ---- Gains ----
// "ATT" is the attenuator and the gain stage together, in dB of gain (-30 is
// the most attenuation), "GAIN" the gain after them. The overall gain fills
// the front end first.

std::vector<std::string> receiver_device::listGains(int direction, size_t channel) const {
  check_channel(direction, channel);
  return {front_end_gain, gain_element};
}

bool receiver_device::hasGainMode(int, size_t) const { return false; }

void receiver_device::apply_front_end(int index) {
  const front_end_split split = split_front_end(handle_->caps.attenuator_range, index);
  check_sent(api_->set_attenuation(handle_, split.attenuation), "attenuation");
  check_sent(api_->set_gain_stage(handle_, split.gain_stage), "gain stage");
  front_end_index_ = index;
}

void receiver_device::apply_gain(int index) {
  const step_list steps = gain_steps(handle_->caps.gain_range);
  check_sent(api_->set_gain(handle_, static_cast<std::uint8_t>(steps.value(index))), "gain");
  gain_index_ = index;
}

void receiver_device::setGain(int direction, size_t channel, double value) {
  check_channel(direction, channel);
  const step_list front = front_end_steps(handle_->caps.attenuator_range);
  const step_list gain = gain_steps(handle_->caps.gain_range);
  const double total = std::clamp(std::isnan(value) ? front.min + gain.min : value,
                                  front.min + gain.min, front.max() + gain.max());
  const int front_index = front.nearest(std::min(total - gain.min, front.max()));
  const int gain_index = gain.nearest(total - front.value(front_index));
  std::lock_guard<std::mutex> hold(lock_);
  apply_front_end(front_index);
  apply_gain(gain_index);
}

void receiver_device::setGain(int direction, size_t channel, const std::string& name,
                              double value) {
  check_channel(direction, channel);
  if (name == front_end_gain) {
    const int index = front_end_steps(handle_->caps.attenuator_range).nearest(value);
    std::lock_guard<std::mutex> hold(lock_);
    apply_front_end(index);
  } else if (name == gain_element) {
    const int index = gain_steps(handle_->caps.gain_range).nearest(value);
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
  check_channel(direction, channel);
  std::lock_guard<std::mutex> hold(lock_);
  if (name == front_end_gain)
    return front_end_steps(handle_->caps.attenuator_range).value(front_end_index_);
  if (name == gain_element) return gain_steps(handle_->caps.gain_range).value(gain_index_);
  throw std::invalid_argument("tavik: no gain element " + name);
}

SoapySDR::Range receiver_device::getGainRange(int direction, size_t channel) const {
  check_channel(direction, channel);
  const step_list front = front_end_steps(handle_->caps.attenuator_range);
  const step_list gain = gain_steps(handle_->caps.gain_range);
  return {front.min + gain.min, front.max() + gain.max(), std::min(front.step, gain.step)};
}

SoapySDR::Range receiver_device::getGainRange(int direction, size_t channel,
                                              const std::string& name) const {
  check_channel(direction, channel);
  step_list steps{};
  if (name == front_end_gain) {
    steps = front_end_steps(handle_->caps.attenuator_range);
  } else if (name == gain_element) {
    steps = gain_steps(handle_->caps.gain_range);
  } else {
    throw std::invalid_argument("tavik: no gain element " + name);
  }
  return {steps.min, steps.max(), steps.step};
}

// ---- Frequency ----

void receiver_device::setFrequency(int direction, size_t channel, double frequency,
                                   const SoapySDR::Kwargs& args) {
  setFrequency(direction, channel, rf_element, frequency, args);
}

void receiver_device::setFrequency(int direction, size_t channel, const std::string& name,
                                   double frequency, const SoapySDR::Kwargs&) {
  check_channel(direction, channel);
  check_frequency_element(name);
  if (std::isnan(frequency)) throw std::invalid_argument("tavik: frequency is not a number");
  const value_range& range = handle_->caps.frequency_range;
  const double hz = std::clamp(std::round(frequency), static_cast<double>(range.min),
                               static_cast<double>(range.max));
  const auto tuned = static_cast<std::uint64_t>(hz);
  std::lock_guard<std::mutex> hold(lock_);
  check_sent(api_->set_frequency(handle_, tuned), "frequency");
  frequency_hz_ = tuned;
}

double receiver_device::getFrequency(int direction, size_t channel) const {
  return getFrequency(direction, channel, rf_element);
}

double receiver_device::getFrequency(int direction, size_t channel, const std::string& name) const {
  check_channel(direction, channel);
  check_frequency_element(name);
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<double>(frequency_hz_);
}

std::vector<std::string> receiver_device::listFrequencies(int direction, size_t channel) const {
  check_channel(direction, channel);
  return {rf_element};
}

SoapySDR::RangeList receiver_device::getFrequencyRange(int direction, size_t channel) const {
  return getFrequencyRange(direction, channel, rf_element);
}

SoapySDR::RangeList receiver_device::getFrequencyRange(int direction, size_t channel,
                                                       const std::string& name) const {
  check_channel(direction, channel);
  check_frequency_element(name);
  const value_range& range = handle_->caps.frequency_range;
  return {SoapySDR::Range(static_cast<double>(range.min), static_cast<double>(range.max))};
}

// ---- Sample rate ----
// The ladder's entries 0 to 9, reported at the rate the receiver really
// runs (39062.5 Hz, not the 39062 that is sent for it).

void receiver_device::apply_rate(std::uint32_t index) {
  check_sent(api_->set_sample_rate(handle_, api_->sample_rate_at(handle_, index)), "sample rate");
  rate_index_ = index;
}

void receiver_device::setSampleRate(int direction, size_t channel, double rate) {
  check_channel(direction, channel);
  std::lock_guard<std::mutex> hold(lock_);
  std::uint32_t best = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  for (std::uint32_t i = 0; i < rate_count; ++i) {
    const double distance = std::fabs(exact_sample_rate(api_->sample_rate_at(handle_, i)) - rate);
    if (distance < best_distance) {
      best = i;
      best_distance = distance;
    }
  }
  apply_rate(best);
}

double receiver_device::getSampleRate(int direction, size_t channel) const {
  check_channel(direction, channel);
  std::lock_guard<std::mutex> hold(lock_);
  return exact_sample_rate(api_->sample_rate_at(handle_, rate_index_));
}

std::vector<double> receiver_device::listSampleRates(int direction, size_t channel) const {
  check_channel(direction, channel);
  std::vector<double> rates;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (std::uint32_t i = 0; i < rate_count; ++i)
      rates.push_back(exact_sample_rate(api_->sample_rate_at(handle_, i)));
  }
  std::sort(rates.begin(), rates.end());
  return rates;
}

SoapySDR::RangeList receiver_device::getSampleRateRange(int direction, size_t channel) const {
  SoapySDR::RangeList ranges;
  for (double rate : listSampleRates(direction, channel)) ranges.emplace_back(rate, rate);
  return ranges;
}

}  // namespace tavik_soapy
