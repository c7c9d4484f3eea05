// The receive stream: blocks of samples taken whole from the library's
// sample ring, handed out in the caller's sizes and formats.
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "soapy/receiver_device.h"
#include "soapy/steps.h"

namespace tavik_soapy {

static_assert(std::endian::native == std::endian::little,
              "the stream's int16 samples are little-endian and used in place");

namespace {

using clock = std::chrono::steady_clock;

constexpr double cs16_full_scale = 32768.0;

enum class sample_format { cs16, cf32, cs8 };

// How long readStream sleeps between looks at the sample ring while it
// waits: a quarter of a block's time, so a block is picked up soon after it
// is complete, within bounds that keep the wait cheap at every rate.
constexpr auto shortest_poll = std::chrono::microseconds(100);
constexpr auto longest_poll = std::chrono::microseconds(2000);
// Longer timeouts are cut to a day, so the deadline cannot overflow.
constexpr long longest_timeout_us = 86'400'000'000L;

clock::duration poll_interval(double rate_hz, std::size_t block_samples) {
  if (!(rate_hz > 0)) return longest_poll;
  const auto quarter_block = std::chrono::duration_cast<clock::duration>(
      std::chrono::duration<double>(static_cast<double>(block_samples) / rate_hz / 4));
  return std::clamp<clock::duration>(quarter_block, shortest_poll, longest_poll);
}

void convert(const std::int16_t* iq, void* out, std::size_t first, std::size_t count,
             sample_format format) {
  const std::size_t values = 2 * count;
  switch (format) {
    case sample_format::cs16:
      std::memcpy(static_cast<std::int16_t*>(out) + 2 * first, iq, values * sizeof(std::int16_t));
      break;
    case sample_format::cf32: {
      float* dst = static_cast<float*>(out) + 2 * first;
      constexpr float scale = static_cast<float>(1.0 / cs16_full_scale);
      for (std::size_t k = 0; k < values; ++k) dst[k] = static_cast<float>(iq[k]) * scale;
      break;
    }
    case sample_format::cs8: {
      std::int8_t* dst = static_cast<std::int8_t*>(out) + 2 * first;
      for (std::size_t k = 0; k < values; ++k) dst[k] = static_cast<std::int8_t>(iq[k] >> 8);
      break;
    }
  }
}

}  // namespace

// One receive stream. Only readStream's thread touches it; an activation
// only counts up activations_, and the reader drops what it kept once it
// sees that its block belongs to an earlier activation.
struct receiver_device::rx_stream {
  sample_format format;
  std::vector<std::int16_t> block;  // one block of I/Q pairs
  std::size_t block_samples;
  std::size_t taken = 0;   // samples of the block already handed out
  std::size_t filled = 0;  // samples in the block
  std::uint32_t activation = 0;  // the activation that produced the block
  std::uint32_t fault_reported = 0;  // the activation whose stream fault was reported
};

std::vector<std::string> receiver_device::getStreamFormats(int direction, size_t channel) const {
  if (direction != SOAPY_SDR_RX || channel != 0) return {};
  return {SOAPY_SDR_CS16, SOAPY_SDR_CF32, SOAPY_SDR_CS8};
}

std::string receiver_device::getNativeStreamFormat(int direction, size_t channel,
                                                   double& full_scale) const {
  check_channel(direction, channel);
  full_scale = cs16_full_scale;
  return SOAPY_SDR_CS16;
}

SoapySDR::Stream* receiver_device::setupStream(int direction, const std::string& format,
                                               const std::vector<size_t>& channels,
                                               const SoapySDR::Kwargs&) {
  if (direction != SOAPY_SDR_RX) throw std::invalid_argument("tavik: the receiver only receives");
  if (channels.size() > 1 || (channels.size() == 1 && channels[0] != 0))
    throw std::invalid_argument("tavik: the receiver has one channel, 0");
  sample_format chosen;
  if (format == SOAPY_SDR_CS16) {
    chosen = sample_format::cs16;
  } else if (format == SOAPY_SDR_CF32) {
    chosen = sample_format::cf32;
  } else if (format == SOAPY_SDR_CS8) {
    chosen = sample_format::cs8;
  } else {
    throw std::invalid_argument("tavik: stream format " + format + " not offered (CS16, CF32, CS8)");
  }
  std::lock_guard<std::mutex> hold(lock_);
  if (stream_ != nullptr) throw std::runtime_error("tavik: the receive stream is already set up");
  const std::size_t samples = handle_->format.samples_per_block;
  stream_ = new rx_stream{chosen, std::vector<std::int16_t>(2 * samples), samples};
  return reinterpret_cast<SoapySDR::Stream*>(stream_);
}

void receiver_device::closeStream(SoapySDR::Stream* stream) {
  deactivateStream(stream, 0, 0);
  std::lock_guard<std::mutex> hold(lock_);
  delete reinterpret_cast<rx_stream*>(stream);
  stream_ = nullptr;
}

size_t receiver_device::getStreamMTU(SoapySDR::Stream* stream) const {
  return reinterpret_cast<const rx_stream*>(stream)->block_samples;
}

int receiver_device::activateStream(SoapySDR::Stream*, int flags, long long, size_t num_elems) {
  if (flags != 0 || num_elems != 0) return SOAPY_SDR_NOT_SUPPORTED;
  std::lock_guard<std::mutex> hold(lock_);
  if (streaming_.load()) return 0;
  activations_.fetch_add(1);
  api_->start_stream(handle_);
  streaming_.store(true);
  return 0;
}

int receiver_device::deactivateStream(SoapySDR::Stream*, int flags, long long) {
  if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
  std::lock_guard<std::mutex> hold(lock_);
  if (!streaming_.load()) return 0;
  streaming_.store(false);
  api_->stop_stream(handle_);
  drain_sample_ring();
  return 0;
}

// Whatever the ring still holds was received before the stop: it must not
// come out ahead of the next activation's samples. Whole blocks go first,
// then halves down to single bytes take a tail of any length, because a read
// takes exactly its length or nothing.
void receiver_device::drain_sample_ring() {
  auto length = static_cast<std::uint32_t>(drain_buf_.size());
  while (api_->read_samples(handle_, drain_buf_.data(), length)) {
  }
  for (length /= 2; length > 0; length /= 2)
    while (api_->read_samples(handle_, drain_buf_.data(), length)) {
    }
}

bool receiver_device::fetch_block(rx_stream& stream) {
  if (!streaming_.load()) return false;
  std::lock_guard<std::mutex> hold(lock_);
  const auto length = static_cast<std::uint32_t>(stream.block_samples * bytes_per_sample);
  if (!streaming_.load() || !api_->read_samples(handle_, stream.block.data(), length)) return false;
  stream.taken = 0;
  stream.filled = stream.block_samples;
  stream.activation = activations_.load();
  return true;
}

int receiver_device::readStream(SoapySDR::Stream* handle, void* const* buffs, size_t num_elems,
                                int& flags, long long& time_ns, long timeout_us) {
  auto& stream = *reinterpret_cast<rx_stream*>(handle);
  flags = 0;
  time_ns = 0;
  if (num_elems == 0) return 0;
  const clock::time_point deadline =
      clock::now() + std::chrono::microseconds(std::clamp<long>(timeout_us, 0, longest_timeout_us));
  std::size_t done = 0;
  for (;;) {
    if (stream.taken < stream.filled && stream.activation != activations_.load())
      stream.taken = stream.filled;  // kept from before a restart: dropped
    if (stream.taken == stream.filled && !fetch_block(stream)) {
      // Whatever is in hand goes out now; waiting is only for a first block.
      if (done > 0) break;
      std::uint32_t status = 0;
      std::uint32_t activation = 0;
      double rate_hz = 0;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (streaming_.load()) status = api_->get_status(handle_);
        activation = activations_.load();
        rate_hz = exact_sample_rate(api_->sample_rate_at(handle_, rate_index_));
      }
      // The library's status stays set once a stream read failed: it is
      // reported once per activation, and the stream is then waited on as usual.
      if (status != 0 && stream.fault_reported != activation) {
        stream.fault_reported = activation;
        SoapySDR::logf(SOAPY_SDR_ERROR, "tavik: the receiver's stream failed (status %u)", status);
        return SOAPY_SDR_STREAM_ERROR;
      }
      const clock::time_point now = clock::now();
      if (now >= deadline) return SOAPY_SDR_TIMEOUT;
      std::this_thread::sleep_for(
          std::min<clock::duration>(poll_interval(rate_hz, stream.block_samples), deadline - now));
      continue;
    }
    const std::size_t count = std::min(num_elems - done, stream.filled - stream.taken);
    convert(stream.block.data() + 2 * stream.taken, buffs[0], done, count, stream.format);
    stream.taken += count;
    done += count;
    if (done == num_elems) break;
  }
  return static_cast<int>(done);
}

}  // namespace tavik_soapy
