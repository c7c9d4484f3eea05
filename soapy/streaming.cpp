// The receive stream. A reader thread of the module's own drains the
// library's sample ring into the stream's sample_queue, turning each sample
// to I/Q on the way; readStream and the direct-access calls hand the queued
// blocks out in the caller's sizes and formats, with the time of their first
// sample counted from the activation.
#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>
#include <SoapySDR/Logger.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "soapy/library_log.h"
#include "soapy/receiver_device.h"
#include "soapy/sample_queue.h"
#include "soapy/steps.h"

namespace tavik_soapy {

static_assert(std::endian::native == std::endian::little,
              "the stream's int16 samples are little-endian and used in place");

namespace {

using clock = std::chrono::steady_clock;

constexpr double cs16_full_scale = 32768.0;

enum class sample_format { cs16, cf32, cs8 };

// The stream's own buffering, as the stream arguments "buffers" and "buflen"
// set it: by default 1024 blocks of the library's 4096 samples, 16 MiB, as
// much as the library's own ring (0.1 s at 40 MS/s).
constexpr std::size_t default_buffers = 1024;
constexpr std::size_t fewest_buffers = 4;
constexpr std::size_t most_buffers = 1 << 16;
constexpr std::size_t shortest_buflen = 256;
constexpr std::size_t longest_buflen = 1 << 20;

// How long the reader thread sleeps between looks at the sample ring when a
// block is not there yet: a quarter of a block's time, so a block is picked
// up soon after it is complete, within bounds that keep the wait cheap at
// every rate.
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

clock::time_point deadline_after(long timeout_us) {
  return clock::now() +
         std::chrono::microseconds(std::clamp<long>(timeout_us, 0, longest_timeout_us));
}

// The per-sample loops below run over fixed groups through unaliased
// pointers: the form that both compilers vectorise at -O2 (GCC's cheap cost
// model leaves a plain loop of unknown length scalar, 8 times slower).
constexpr std::size_t group = 16;

// Q in the low half of each word, I in the high half, becomes I then Q.
void swap_to_iq(std::uint32_t* samples, std::size_t count) {
  std::size_t k = 0;
  for (; k + group <= count; k += group)
    for (std::size_t j = 0; j < group; ++j) samples[k + j] = std::rotl(samples[k + j], 16);
  for (; k < count; ++k) samples[k] = std::rotl(samples[k], 16);
}

void to_cf32(const std::int16_t* __restrict in, float* __restrict out, std::size_t values) {
  constexpr float scale = static_cast<float>(1.0 / cs16_full_scale);
  std::size_t k = 0;
  for (; k + group <= values; k += group)
    for (std::size_t j = 0; j < group; ++j) out[k + j] = static_cast<float>(in[k + j]) * scale;
  for (; k < values; ++k) out[k] = static_cast<float>(in[k]) * scale;
}

void to_cs8(const std::int16_t* __restrict in, std::int8_t* __restrict out, std::size_t values) {
  std::size_t k = 0;
  for (; k + group <= values; k += group)
    for (std::size_t j = 0; j < group; ++j) out[k + j] = static_cast<std::int8_t>(in[k + j] >> 8);
  for (; k < values; ++k) out[k] = static_cast<std::int8_t>(in[k] >> 8);
}

void convert(const std::uint32_t* samples, void* out, std::size_t first, std::size_t count,
             sample_format format) {
  const auto* iq = reinterpret_cast<const std::int16_t*>(samples);
  const std::size_t values = 2 * count;
  switch (format) {
    case sample_format::cs16:
      std::memcpy(static_cast<std::int16_t*>(out) + 2 * first, iq, values * sizeof(std::int16_t));
      break;
    case sample_format::cf32: to_cf32(iq, static_cast<float*>(out) + 2 * first, values); break;
    case sample_format::cs8: to_cs8(iq, static_cast<std::int8_t*>(out) + 2 * first, values); break;
  }
}

std::size_t size_arg(const SoapySDR::Kwargs& args, const char* key, std::size_t otherwise,
                     std::size_t lowest, std::size_t highest) {
  const auto it = args.find(key);
  if (it == args.end() || it->second.empty()) return otherwise;  // empty: the default
  std::size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(it->second, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != it->second.size() || value < lowest || value > highest)
    throw std::invalid_argument("tavik: stream argument " + std::string(key) + "=" + it->second +
                                " is not a whole number from " + std::to_string(lowest) + " to " +
                                std::to_string(highest));
  return static_cast<std::size_t>(value);
}

SoapySDR::ArgInfo size_info(const char* key, const char* name, const char* description,
                            const char* units, std::size_t value, std::size_t lowest,
                            std::size_t highest) {
  SoapySDR::ArgInfo info;
  info.key = key;
  info.name = name;
  info.description = description;
  info.units = units;
  info.type = SoapySDR::ArgInfo::INT;
  info.value = std::to_string(value);
  info.range = SoapySDR::Range(static_cast<double>(lowest), static_cast<double>(highest));
  return info;
}

}  // namespace

// One receive stream. The queue and the flags below are shared with the
// reader thread; the consumer's position (current, taken) belongs to the
// thread that reads the stream.
struct receiver_device::rx_stream {
  rx_stream(sample_format f, std::size_t buffers, std::size_t buflen)
      : format(f), queue(buffers, buflen) {}

  const sample_format format;
  sample_queue queue;

  std::thread reader;
  bool active = false;  // changed with the device lock held
  // Counts activations and rate changes: blocks of an older generation are
  // dropped by the consumer. Each reader thread runs at one rate and one
  // generation, both set before it starts.
  std::atomic<std::uint32_t> generation{0};
  std::atomic<double> rate_hz{0};
  // The time of the next sample to come, on the clock the blocks carry:
  // counted from the activation by the samples received, lost ones included,
  // each at the rate it was received at.
  std::atomic<long long> clock_ns{0};

  std::mutex stop_lock;
  std::condition_variable stop_signal;
  bool stop = false;  // guarded by stop_lock

  std::size_t current = sample_queue::none;  // the block being handed out
  std::size_t taken = 0;                     // samples of it already handed out
  bool fault_logged = false;
};

// One call on the stream's handle: it goes ahead only while the handle is the
// open stream and no closeStream has begun, and closeStream waits for it.
class receiver_device::stream_call {
public:
  stream_call(const receiver_device& device, SoapySDR::Stream* handle)
      : device_(device), stream_(device.enter_stream(handle)) {}
  ~stream_call() {
    if (stream_ != nullptr) device_.leave_stream();
  }
  stream_call(const stream_call&) = delete;
  stream_call& operator=(const stream_call&) = delete;

  rx_stream* stream() const { return stream_; }

private:
  const receiver_device& device_;
  rx_stream* const stream_;
};

// gate_lock_ held.
bool receiver_device::is_open_stream(SoapySDR::Stream* handle) const {
  return handle != nullptr && reinterpret_cast<rx_stream*>(handle) == stream_ && !closing_;
}

receiver_device::rx_stream* receiver_device::enter_stream(SoapySDR::Stream* handle) const {
  std::lock_guard<std::mutex> gate(gate_lock_);
  if (!is_open_stream(handle)) return nullptr;
  ++gate_users_;
  return stream_;
}

void receiver_device::leave_stream() const {
  std::lock_guard<std::mutex> gate(gate_lock_);
  if (--gate_users_ == 0) gate_left_.notify_all();
}

std::vector<std::string> receiver_device::getStreamFormats(int direction, size_t channel) const {
  if (!has_channel(direction, channel)) return {};
  return {SOAPY_SDR_CS16, SOAPY_SDR_CF32, SOAPY_SDR_CS8};
}

// For a channel there is not, SoapySDR's base Device gives the same answer.
std::string receiver_device::getNativeStreamFormat(int, size_t, double& full_scale) const {
  full_scale = cs16_full_scale;
  return SOAPY_SDR_CS16;
}

SoapySDR::ArgInfoList receiver_device::getStreamArgsInfo(int direction, size_t channel) const {
  if (!has_channel(direction, channel)) return {};
  return {size_info("buffers", "Buffer count",
                    "Blocks the module keeps between the receiver and the reader; when they are "
                    "full, the oldest are dropped and the next read reports an overflow",
                    "buffers", default_buffers, fewest_buffers, most_buffers),
          size_info("buflen", "Buffer length",
                    "Samples per block: the stream's MTU and the size of a direct-access buffer",
                    "samples", block_samples_, shortest_buflen, longest_buflen)};
}

SoapySDR::Stream* receiver_device::setupStream(int direction, const std::string& format,
                                               const std::vector<size_t>& channels,
                                               const SoapySDR::Kwargs& args) {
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
    throw std::invalid_argument("tavik: stream format " + format +
                                " not offered (CS16, CF32, CS8)");
  }
  const std::size_t buffers =
      size_arg(args, "buffers", default_buffers, fewest_buffers, most_buffers);
  const std::size_t buflen =
      size_arg(args, "buflen", block_samples_, shortest_buflen, longest_buflen);
  std::lock_guard<std::mutex> hold(lock_);
  if (stream_ != nullptr) throw std::runtime_error("tavik: the receive stream is already set up");
  auto* stream = new rx_stream(chosen, buffers, buflen);
  std::lock_guard<std::mutex> gate(gate_lock_);
  stream_ = stream;
  return reinterpret_cast<SoapySDR::Stream*>(stream_);
}

// Reads waiting on another thread are woken (they return
// SOAPY_SDR_STREAM_ERROR), and every call in progress has left before the
// stream is freed.
void receiver_device::closeStream(SoapySDR::Stream* handle) {
  rx_stream* stream = nullptr;
  {
    std::unique_lock<std::mutex> gate(gate_lock_);
    if (!is_open_stream(handle)) {
      SoapySDR::log(SOAPY_SDR_ERROR,
                    "tavik: closeStream: not the open stream, or already being closed");
      return;
    }
    closing_ = true;
    stream = stream_;
    stream->queue.close();
    gate_left_.wait(gate, [&] { return gate_users_ == 0; });
  }
  std::lock_guard<std::mutex> streaming(stream_lock_);
  end_streaming(*stream);
  std::lock_guard<std::mutex> hold(lock_);
  std::lock_guard<std::mutex> gate(gate_lock_);
  delete stream;
  stream_ = nullptr;
  closing_ = false;
}

size_t receiver_device::getStreamMTU(SoapySDR::Stream* handle) const {
  const stream_call call(*this, handle);
  return call.stream() != nullptr ? call.stream()->queue.block_samples() : 0;
}

int receiver_device::activateStream(SoapySDR::Stream* handle, int flags, long long,
                                    size_t num_elems) {
  if (flags != 0 || num_elems != 0) return SOAPY_SDR_NOT_SUPPORTED;
  const stream_call call(*this, handle);
  if (call.stream() == nullptr) return SOAPY_SDR_STREAM_ERROR;
  rx_stream& stream = *call.stream();
  std::lock_guard<std::mutex> streaming(stream_lock_);
  std::lock_guard<std::mutex> hold(lock_);
  if (stream.active) return 0;
  stream.clock_ns.store(0);
  stream.fault_logged = false;
  return begin_streaming(stream);
}

// Starts the library's stream and a reader thread for it, at the current
// rate and with the clock where it stands. A receiver that has reported a
// stream fault, also one a stop ran into, is opened again first.
int receiver_device::begin_streaming(rx_stream& stream) {
  if ((needs_reopen_ || handle_ == nullptr || api_->get_status(handle_) != SDR_STATUS_OK) &&
      !reopen())
    return SOAPY_SDR_STREAM_ERROR;
  stream.queue.restart();
  stream.rate_hz.store(rate_hz());
  stream.generation.fetch_add(1);
  {
    std::lock_guard<std::mutex> stop_hold(stream.stop_lock);
    stream.stop = false;
  }
  api_->start_stream(handle_);
  library_streaming_ = true;
  stream.reader = std::thread([this, &stream] { reader_loop(stream); });
  stream.active = true;
  return 0;
}

int receiver_device::deactivateStream(SoapySDR::Stream* handle, int flags, long long) {
  if (flags != 0) return SOAPY_SDR_NOT_SUPPORTED;
  const stream_call call(*this, handle);
  if (call.stream() == nullptr) return SOAPY_SDR_STREAM_ERROR;
  std::lock_guard<std::mutex> streaming(stream_lock_);
  end_streaming(*call.stream());
  return 0;
}

// Joined without the device lock: the reader takes it to stop the library's
// stream after a fault.
void receiver_device::end_reader(rx_stream& stream) {
  {
    std::lock_guard<std::mutex> stop_hold(stream.stop_lock);
    stream.stop = true;
  }
  stream.stop_signal.notify_all();
  if (stream.reader.joinable()) stream.reader.join();
}

void receiver_device::end_streaming(rx_stream& stream) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!stream.active) return;
    stream.active = false;
  }
  end_reader(stream);
  std::lock_guard<std::mutex> hold(lock_);
  stop_library_stream();
  if (handle_ != nullptr) drain_sample_ring();
  stream.queue.restart();
  flush_library_console();
}

// The receiver applies a rate command some tens of ms after it is queued,
// and nothing in the samples shows where. So the stream is stopped (the stop
// returns once it has reached the receiver), the rate sent, what the ring
// still holds drained, and the stream started again: everything after the
// restart is at the new rate. The old rate's samples are dropped, and the
// clock counts them at the rate they came at.
void receiver_device::restart_at_rate(rx_stream& stream, std::uint32_t index) {
  end_reader(stream);
  std::lock_guard<std::mutex> hold(lock_);
  if (!reading()) {
    // The reader ended on a fault meanwhile, which stays until the next
    // activation.
    apply_rate(index);
    note_rate_change();
    return;
  }
  stop_library_stream();
  std::exception_ptr refused;
  try {
    apply_rate(index);
  } catch (...) {
    refused = std::current_exception();  // the stream goes on at the old rate
  }
  if (handle_ != nullptr) {
    const std::uint64_t left =
        drain_ring_into(drain_buf_.data(), static_cast<std::uint32_t>(drain_buf_.size()),
                        bytes_per_sample) /
        bytes_per_sample;
    drain_sample_ring();  // a part sample, if the ring ever held one
    stream.clock_ns.store(stream.clock_ns.load() +
                          std::llround(static_cast<double>(left) * 1e9 / stream.rate_hz.load()));
  }
  if (begin_streaming(stream) != 0) stream.queue.end_with_fault();
  flush_library_console();
  if (refused) std::rethrow_exception(refused);
}

void receiver_device::stop_library_stream() {
  if (!library_streaming_) return;
  library_streaming_ = false;
  if (handle_ != nullptr) api_->stop_stream(handle_);
}

// A reader runs on the library's stream.
bool receiver_device::reading() const {
  return stream_ != nullptr && stream_->active && library_streaming_;
}

// A rate change with no reader running (after a fault): whatever is still
// queued was received at the old rate.
void receiver_device::note_rate_change() {
  if (stream_ == nullptr || !stream_->active) return;
  stream_->rate_hz.store(rate_hz());
  stream_->generation.fetch_add(1);
}

// Empties the sample ring into `into` (`length` bytes of room) and returns
// the bytes taken. A read takes exactly its length or nothing, so whole
// lengths go first, then halves, as long as they stay multiples of
// `smallest`: 1 takes a tail of any length, 4 only whole samples.
std::uint64_t receiver_device::drain_ring_into(void* into, std::uint32_t length,
                                               std::uint32_t smallest) {
  std::uint64_t taken = 0;
  for (std::uint32_t part = length; part >= smallest && part % smallest == 0; part /= 2)
    while (api_->read_samples(handle_, into, part)) taken += part;
  return taken;
}

// Whatever the ring still holds was received before the stop: it must not
// come out ahead of the next activation's samples.
void receiver_device::drain_sample_ring() {
  drain_ring_into(drain_buf_.data(), static_cast<std::uint32_t>(drain_buf_.size()), 1);
}

// The reader thread: one per activation and rate. It counts every sample it
// takes from the library, kept or not, so that a block's time is exact
// however many were dropped before it.
void receiver_device::reader_loop(rx_stream& stream) {
  sample_queue& queue = stream.queue;
  const std::size_t samples = queue.block_samples();
  const auto length = static_cast<std::uint32_t>(samples * bytes_per_sample);
  std::vector<std::uint32_t> scratch;  // for a block there is no room for

  const std::uint32_t generation = stream.generation.load();
  const double rate = stream.rate_hz.load();
  const double ns_per_sample = 1e9 / rate;
  const auto base_ns = static_cast<double>(stream.clock_ns.load());  // the first sample's
  std::uint64_t count = 0;                                           // samples taken
  long long next_ns = stream.clock_ns.load();                        // the next block's first
  std::size_t block = sample_queue::none;

  for (;;) {
    if (block == sample_queue::none) block = queue.take_free();
    if (block == sample_queue::none) scratch.resize(samples);
    std::uint32_t* into = block != sample_queue::none ? queue.data(block) : scratch.data();
    if (api_->read_samples(handle_, into, length)) {
      const long long first_ns = next_ns;
      count += samples;
      next_ns = std::llround(base_ns + static_cast<double>(count) * ns_per_sample);
      // The clock moves on before the block is handed out: a consumer that
      // has the block never reads a time before its end.
      stream.clock_ns.store(next_ns);
      if (block != sample_queue::none) {
        swap_to_iq(into, samples);
        queue.queue(block, {static_cast<std::int64_t>(first_ns), ns_per_sample, generation});
        block = sample_queue::none;
      } else {
        queue.note_lost(samples);
      }
      continue;
    }
    if (api_->get_status(handle_) != SDR_STATUS_OK) {
      // A failed USB read: the library would retry for ever. Its stream is
      // stopped at once, and the receiver opened again by the next activation.
      {
        std::lock_guard<std::mutex> hold(lock_);
        stop_library_stream();
        needs_reopen_ = true;
      }
      queue.end_with_fault();
      break;
    }
    std::unique_lock<std::mutex> stop_hold(stream.stop_lock);
    if (stream.stop_signal.wait_for(stop_hold, poll_interval(rate, samples),
                                    [&] { return stream.stop; }))
      break;
  }
  if (block != sample_queue::none) queue.release(block);
}

// The next block for the consumer: 0 with a block index, or a SoapySDR error
// code. A consumer that already has samples in hand keeps an overflow for
// its next call.
int receiver_device::next_block(rx_stream& stream, std::size_t& block, long timeout_us,
                                bool keep_overflow) {
  const clock::time_point deadline = deadline_after(timeout_us);
  for (;;) {
    switch (stream.queue.take_queued(block, deadline, keep_overflow)) {
      case sample_queue::wait_result::block:
        if (stream.queue.info(block).generation == stream.generation.load()) return 0;
        stream.queue.release(block);  // received before a restart or at an old rate
        continue;
      case sample_queue::wait_result::timeout: return SOAPY_SDR_TIMEOUT;
      case sample_queue::wait_result::closed: return SOAPY_SDR_STREAM_ERROR;
      case sample_queue::wait_result::overflow: return SOAPY_SDR_OVERFLOW;
      case sample_queue::wait_result::fault:
        if (!stream.fault_logged) {
          stream.fault_logged = true;
          SoapySDR::log(SOAPY_SDR_ERROR,
                        "tavik: the receiver's stream failed; deactivate and activate the "
                        "stream to open the receiver again");
        }
        return SOAPY_SDR_STREAM_ERROR;
    }
  }
}

int receiver_device::readStream(SoapySDR::Stream* handle, void* const* buffs, size_t num_elems,
                                int& flags, long long& time_ns, long timeout_us) {
  flags = 0;
  time_ns = 0;
  const stream_call call(*this, handle);
  if (call.stream() == nullptr) return SOAPY_SDR_STREAM_ERROR;
  rx_stream& stream = *call.stream();
  if (num_elems == 0) return 0;
  sample_queue& queue = stream.queue;
  std::size_t done = 0;
  while (done < num_elems) {
    if (stream.current != sample_queue::none &&
        queue.info(stream.current).generation != stream.generation.load()) {
      queue.release(stream.current);  // kept from before a restart or a rate change
      stream.current = sample_queue::none;
    }
    if (stream.current == sample_queue::none) {
      // What is in hand goes out now; waiting is only for a first block, and
      // a gap is reported on its own.
      std::size_t block = sample_queue::none;
      const int result = next_block(stream, block, done > 0 ? 0 : timeout_us, done > 0);
      if (result != 0) {
        if (done > 0) break;
        return result;
      }
      stream.current = block;
      stream.taken = 0;
    }
    const sample_queue::block_info& info = queue.info(stream.current);
    if (done == 0) {
      time_ns = info.time_ns + std::llround(static_cast<double>(stream.taken) * info.ns_per_sample);
      flags |= SOAPY_SDR_HAS_TIME;
    }
    const std::size_t count = std::min(num_elems - done, queue.block_samples() - stream.taken);
    convert(queue.data(stream.current) + stream.taken, buffs[0], done, count, stream.format);
    stream.taken += count;
    done += count;
    if (stream.taken == queue.block_samples()) {
      queue.release(stream.current);
      stream.current = sample_queue::none;
    }
  }
  return static_cast<int>(done);
}

// ---- The stream's clock ----
// The receiver stamps nothing itself; its samples are the clock. A program
// that reads the time between reads gets the time of the next sample to come,
// on the same count, and it stands still while the stream does.

bool receiver_device::hasHardwareTime(const std::string& what) const { return what.empty(); }

long long receiver_device::getHardwareTime(const std::string& what) const {
  if (!what.empty()) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  return stream_ != nullptr ? stream_->clock_ns.load() : 0;
}

void receiver_device::setHardwareTime(long long, const std::string&) {
  SoapySDR::log(SOAPY_SDR_WARNING,
                "tavik: the stream's time counts the samples from each activation and cannot "
                "be set");
}

// ---- Direct buffer access ----
// The queue's blocks themselves, in the native CS16 format, I then Q.

size_t receiver_device::getNumDirectAccessBuffers(SoapySDR::Stream* handle) {
  const stream_call call(*this, handle);
  if (call.stream() == nullptr) return 0;
  return call.stream()->format == sample_format::cs16 ? call.stream()->queue.block_count() : 0;
}

int receiver_device::getDirectAccessBufferAddrs(SoapySDR::Stream* handle, size_t block,
                                                void** buffs) {
  const stream_call call(*this, handle);
  if (call.stream() == nullptr) return SOAPY_SDR_STREAM_ERROR;
  rx_stream& stream = *call.stream();
  if (stream.format != sample_format::cs16) return SOAPY_SDR_NOT_SUPPORTED;
  if (block >= stream.queue.block_count()) return SOAPY_SDR_NOT_SUPPORTED;
  buffs[0] = stream.queue.data(block);
  return 0;
}

int receiver_device::acquireReadBuffer(SoapySDR::Stream* handle, size_t& block, const void** buffs,
                                       int& flags, long long& time_ns, long timeout_us) {
  flags = 0;
  time_ns = 0;
  const stream_call call(*this, handle);
  if (call.stream() == nullptr) return SOAPY_SDR_STREAM_ERROR;
  rx_stream& stream = *call.stream();
  if (stream.format != sample_format::cs16) return SOAPY_SDR_NOT_SUPPORTED;
  sample_queue& queue = stream.queue;
  std::size_t first = 0;
  if (stream.current != sample_queue::none &&
      queue.info(stream.current).generation == stream.generation.load()) {
    // The rest of a block readStream began comes first.
    block = stream.current;
    first = stream.taken;
  } else {
    if (stream.current != sample_queue::none) queue.release(stream.current);
    const int result = next_block(stream, block, timeout_us, false);
    if (result != 0) {
      stream.current = sample_queue::none;
      return result;
    }
  }
  stream.current = sample_queue::none;
  queue.lend(block);
  const sample_queue::block_info& info = queue.info(block);
  buffs[0] = queue.data(block) + first;
  time_ns = info.time_ns + std::llround(static_cast<double>(first) * info.ns_per_sample);
  flags = SOAPY_SDR_HAS_TIME;
  return static_cast<int>(queue.block_samples() - first);
}

// Only a block acquireReadBuffer handed out and not yet released goes back:
// a second release would queue one block twice and mix up later ones.
void receiver_device::releaseReadBuffer(SoapySDR::Stream* handle, size_t block) {
  const stream_call call(*this, handle);
  if (call.stream() == nullptr || !call.stream()->queue.give_back(block))
    SoapySDR::logf(SOAPY_SDR_ERROR,
                   "tavik: releaseReadBuffer: buffer %zu is not one acquireReadBuffer handed out",
                   block);
}

}  // namespace tavik_soapy
