// The SoapySDR device for one open receiver, and what the module's files
// share: registration.cpp finds and makes it, settings.cpp holds its
// identity, tuning, rates and gains, streaming.cpp its receive stream.
#pragma once

#include <SoapySDR/Device.hpp>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavik/api/receiver_profile.h"
#include "tavik/api/tavik.h"

namespace tavik_soapy {

inline constexpr char driver_key[] = "tavik";
inline constexpr char front_end_gain[] = "ATT";  // attenuator and gain stage together
inline constexpr char gain_element[] = "GAIN";
inline constexpr char rf_element[] = "RF";
inline constexpr char correction_element[] = "CORR";  // in ppm
inline constexpr char antenna_name[] = "RX";

// The receiver sends each sample as two little-endian int16, Q then I;
// everything the module hands out is I then Q.
inline constexpr std::size_t bytes_per_sample = tavik::bytes_per_sample;

// What a make starts with.
inline constexpr std::uint32_t default_rate_index = tavik::default_rate_index;
inline constexpr double default_front_end_db = tavik::default_attenuator_db;
inline constexpr double default_gain_db = tavik::default_gain_db;

// A text field of the library's records, which need not end in a NUL.
template <std::size_t size>
std::string text_field(const char (&field)[size]) {
  return std::string(field, strnlen(field, size));
}

// The receiver has one channel: RX channel 0. Programs probe every direction
// and channel, so a query about any other answers as SoapySDR's base Device
// does (nothing, zero, false); a call that would change state or stream
// throws.
inline bool has_channel(int direction, size_t channel) {
  return direction == SOAPY_SDR_RX && channel == 0;
}

inline void check_channel(int direction, size_t channel) {
  if (!has_channel(direction, channel))
    throw std::invalid_argument("tavik: the receiver has one RX channel only");
}

// The library's table (its console lines go to SoapySDR's logger from the
// module's load on: library_log.cpp).
const sdr_api* library();

// Make records each receiver it opens (registration.cpp): the backend always
// opens the first device, so while one is open a find lists it rather than
// opening it again. The device calls this once its handle is closed.
void note_closed(const std::string& serial);

// The number an argument gives, in `unit` (for the error); an empty value, as
// a program that saves and replays its arguments may pass, means `otherwise`.
double number_arg(const SoapySDR::Kwargs& args, const char* key, double otherwise,
                  const char* unit);
// The correction in ppm that an argument gives, read by the clients' one rule
// for a correction's text; empty or absent: none.
double correction_arg(const SoapySDR::Kwargs& args, const char* key);

class receiver_device final : public SoapySDR::Device {
public:
  // Takes over an open handle; the destructor closes it.
  receiver_device(const sdr_api* api, sdr_handle* handle);
  ~receiver_device() override;
  receiver_device(const receiver_device&) = delete;
  receiver_device& operator=(const receiver_device&) = delete;

  // Identification and channels (settings.cpp).
  std::string getDriverKey() const override;
  std::string getHardwareKey() const override;
  SoapySDR::Kwargs getHardwareInfo() const override;
  size_t getNumChannels(int direction) const override;
  bool getFullDuplex(int direction, size_t channel) const override;
  std::vector<std::string> listAntennas(int direction, size_t channel) const override;
  std::string getAntenna(int direction, size_t channel) const override;
  void setAntenna(int direction, size_t channel, const std::string& name) override;
  SoapySDR::ArgInfoList getSettingInfo() const override;
  std::string readSetting(const std::string& key) const override;
  void writeSetting(const std::string& key, const std::string& value) override;

  // Gains (settings.cpp).
  std::vector<std::string> listGains(int direction, size_t channel) const override;
  bool hasGainMode(int direction, size_t channel) const override;
  void setGain(int direction, size_t channel, double value) override;
  void setGain(int direction, size_t channel, const std::string& name, double value) override;
  double getGain(int direction, size_t channel) const override;
  double getGain(int direction, size_t channel, const std::string& name) const override;
  SoapySDR::Range getGainRange(int direction, size_t channel) const override;
  SoapySDR::Range getGainRange(int direction, size_t channel,
                               const std::string& name) const override;

  // Frequency (settings.cpp).
  void setFrequency(int direction, size_t channel, double frequency,
                    const SoapySDR::Kwargs& args) override;
  void setFrequency(int direction, size_t channel, const std::string& name, double frequency,
                    const SoapySDR::Kwargs& args) override;
  double getFrequency(int direction, size_t channel) const override;
  double getFrequency(int direction, size_t channel, const std::string& name) const override;
  std::vector<std::string> listFrequencies(int direction, size_t channel) const override;
  SoapySDR::RangeList getFrequencyRange(int direction, size_t channel) const override;
  SoapySDR::RangeList getFrequencyRange(int direction, size_t channel,
                                        const std::string& name) const override;
  SoapySDR::ArgInfoList getFrequencyArgsInfo(int direction, size_t channel) const override;
  bool hasFrequencyCorrection(int direction, size_t channel) const override;
  void setFrequencyCorrection(int direction, size_t channel, double ppm) override;
  double getFrequencyCorrection(int direction, size_t channel) const override;

  // Sample rate and bandwidth (settings.cpp).
  void setSampleRate(int direction, size_t channel, double rate) override;
  double getSampleRate(int direction, size_t channel) const override;
  std::vector<double> listSampleRates(int direction, size_t channel) const override;
  SoapySDR::RangeList getSampleRateRange(int direction, size_t channel) const override;
  double getBandwidth(int direction, size_t channel) const override;
  SoapySDR::RangeList getBandwidthRange(int direction, size_t channel) const override;

  // Streaming (streaming.cpp).
  std::vector<std::string> getStreamFormats(int direction, size_t channel) const override;
  std::string getNativeStreamFormat(int direction, size_t channel,
                                    double& full_scale) const override;
  SoapySDR::ArgInfoList getStreamArgsInfo(int direction, size_t channel) const override;
  SoapySDR::Stream* setupStream(int direction, const std::string& format,
                                const std::vector<size_t>& channels,
                                const SoapySDR::Kwargs& args) override;
  void closeStream(SoapySDR::Stream* stream) override;
  size_t getStreamMTU(SoapySDR::Stream* stream) const override;
  int activateStream(SoapySDR::Stream* stream, int flags, long long time_ns,
                     size_t num_elems) override;
  int deactivateStream(SoapySDR::Stream* stream, int flags, long long time_ns) override;
  int readStream(SoapySDR::Stream* stream, void* const* buffs, size_t num_elems, int& flags,
                 long long& time_ns, long timeout_us) override;

  // The stream's clock: the time the reads carry (streaming.cpp).
  bool hasHardwareTime(const std::string& what) const override;
  long long getHardwareTime(const std::string& what) const override;
  void setHardwareTime(long long time_ns, const std::string& what) override;

  // Direct access to the stream's blocks, CS16 only (streaming.cpp).
  size_t getNumDirectAccessBuffers(SoapySDR::Stream* stream) override;
  int getDirectAccessBufferAddrs(SoapySDR::Stream* stream, size_t handle, void** buffs) override;
  int acquireReadBuffer(SoapySDR::Stream* stream, size_t& handle, const void** buffs, int& flags,
                        long long& time_ns, long timeout_us) override;
  void releaseReadBuffer(SoapySDR::Stream* stream, size_t handle) override;

private:
  struct rx_stream;   // streaming.cpp
  class stream_call;  // streaming.cpp

  // The rates offered, as the ladder gives them (whole hertz).
  static constexpr std::uint32_t rate_count = tavik::offered_rate_count;

  void apply_front_end(int index);       // lock held
  void apply_gain(int index);            // lock held
  void apply_rate(std::uint32_t index);  // lock held
  void apply_tuning();                   // lock held: sends frequency_hz_ as corrected
  double rate_hz() const;                // lock held
  bool reopen();                         // lock held, stream stopped
  void drain_sample_ring();              // lock held, stream stopped
  std::uint64_t drain_ring_into(void* into, std::uint32_t length, std::uint32_t smallest);
  void reader_loop(rx_stream& stream);                           // the stream's reader thread
  void stop_library_stream();                                    // lock held
  void note_rate_change();                                       // lock held
  bool reading() const;                                          // lock held
  int begin_streaming(rx_stream& stream);                        // lock held, reader stopped
  void end_reader(rx_stream& stream);                            // stream lock held
  void end_streaming(rx_stream& stream);                         // stream lock held
  void restart_at_rate(rx_stream& stream, std::uint32_t index);  // stream lock held
  bool is_open_stream(SoapySDR::Stream* handle) const;           // gate_lock_ held
  rx_stream* enter_stream(SoapySDR::Stream* handle) const;
  void leave_stream() const;
  int next_block(rx_stream& stream, std::size_t& block, long timeout_us, bool keep_overflow);

  const sdr_api* const api_;
  // Null only after a reopen found no receiver; the next activation tries again.
  sdr_handle* handle_;
  // What the receiver reported when made: kept, as the handle may be reopened.
  const std::string name_;
  const std::string serial_;
  const device_caps caps_;
  const std::size_t block_samples_;
  std::array<std::uint32_t, rate_count> ladder_hz_{};  // the ladder's entries 0 to 9

  // Held by whatever starts or ends the stream's reader thread (activation,
  // deactivation, a rate change while streaming, closing), from before the
  // device lock: the reader is joined under it.
  std::mutex stream_lock_;
  // Held around every control call into the library and every change of the
  // values below; never while readStream waits for samples, nor while the
  // reader thread is joined (the reader takes it to stop the library's
  // stream). The reader reads the sample ring without it.
  mutable std::mutex lock_;
  std::uint64_t frequency_hz_ = 0;  // as asked for; 0 until tuned, as the receiver starts
  double correction_ppm_ = 0;       // the receiver is sent frequency_hz_ corrected by this
  bool tuned_ = false;
  std::uint32_t rate_index_ = default_rate_index;
  int front_end_index_ = 0;
  int gain_index_ = 0;
  bool library_streaming_ = false;  // the library's stream was started and not stopped
  bool needs_reopen_ = false;       // the library reported a stream fault

  // Changed with both lock_ and gate_lock_ held.
  rx_stream* stream_ = nullptr;
  std::vector<std::uint8_t> drain_buf_;

  // The calls in progress on the stream's handle, so that closeStream can
  // wake them and wait for them before it frees the stream.
  mutable std::mutex gate_lock_;
  mutable std::condition_variable gate_left_;
  mutable std::size_t gate_users_ = 0;  // guarded by gate_lock_
  bool closing_ = false;                // guarded by gate_lock_
};

}  // namespace tavik_soapy
