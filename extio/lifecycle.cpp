// Opening, starting, stopping and closing the device, the host callback, and
// the plug-in's two threads.
#include <cstdlib>
#include <cstring>

#include "extio/plugin.h"

namespace extio {

namespace {

constexpr std::size_t host_text_bytes = 16;  // what InitHW writes into each host buffer

// The text, cut to 15 characters, then zero bytes up to the 16th.
void copy_host_text(char* out, const char* text) {
  if (out == nullptr) return;
  std::memset(out, 0, host_text_bytes);
  std::size_t n = strnlen(text, host_text_bytes - 1);
  std::memcpy(out, text, n);
}

// Hardware type for a stream format code, or 0 for none.
std::int32_t hardware_type(std::uint32_t format_code) {
  switch (format_code) {
    case 0: return EXTIO_HW_INT16;
    case 1: return EXTIO_HW_INT24;
    case 2: return EXTIO_HW_INT32;
    default: return 0;
  }
}

// One buffer for the plug-in's life: later calls keep the one there is.
void ensure_block_buffer(const sdr_handle* h) {
  if (plugin.block_buffer.load() != nullptr || h->format.format_code != 0) return;
  std::size_t bytes = std::size_t{h->format.samples_per_block} * bytes_per_sample;
  plugin.block_buffer.store(static_cast<std::uint8_t*>(std::calloc(bytes ? bytes : 1, 1)));
}

thread_local bool on_streaming_thread = false;

void streaming_thread(void*) {
  on_streaming_thread = true;
  while (!plugin.streaming_stop.load()) {
    sdr_handle* h = plugin.handle.load();
    std::uint8_t* buffer = plugin.block_buffer.load();
    const sdr_api* api = plugin.api.load();
    if (h != nullptr && buffer != nullptr) {
      std::uint16_t samples = h->format.samples_per_block;
      if (api->read_samples(h, buffer, std::uint32_t{samples} * bytes_per_sample)) {
        if (extio_callback cb = plugin.host_callback.load()) cb(samples, 0, 0.0f, buffer);
        continue;  // a backlog is drained without pausing
      }
    }
    os::sleep_ms(streaming_backoff_ms);
  }
  plugin.streaming_running.store(false);
}

void stop_streaming_thread() {
  os::stop_thread(plugin.streaming_stop, plugin.streaming_running, stop_poll_ms);
}

void watchdog_thread(void*) {
  for (;;) {
    // The period is slept in slices so that CloseHW is not kept waiting.
    for (std::uint32_t slept = 0; slept < watchdog_period_ms && !plugin.watchdog_stop.load();
         slept += stop_poll_ms)
      os::sleep_ms(stop_poll_ms);
    if (plugin.watchdog_stop.load()) break;
    plugin_lock hold;
    if (plugin.watchdog_stop.load()) break;
    sdr_handle* h = plugin.handle.load();
    if (!plugin.device_open.load() || h == nullptr) continue;
    if (plugin.api.load()->get_status(h) != 0) {
      // A device fault: stop and close as CloseHW does. The running flag is
      // cleared under the lock, so a start that follows starts a new watchdog.
      stop_hw();
      close_device();
      plugin.watchdog_running.store(false);
      return;
    }
  }
  plugin.watchdog_running.store(false);
}

}  // namespace

constinit plugin_state plugin{};

plugin_lock::plugin_lock() : held_(!on_streaming_thread) {
  if (!held_) return;
  while (plugin.locked.exchange(true, std::memory_order_acquire)) os::sleep_ms(1);
}

plugin_lock::~plugin_lock() {
  if (held_) plugin.locked.store(false, std::memory_order_release);
}

void status_call(std::int32_t code) {
  if (extio_callback cb = plugin.host_callback.load()) cb(-1, code, 0.0f, nullptr);
}

bool ensure_device_open() {
  if (plugin.device_open.load()) return true;
  const sdr_api* api = tavik_init();
  plugin.api.store(api);
  sdr_handle* h = api->open(device_type_receiver);
  if (h == nullptr) return false;
  plugin.handle.store(h);
  plugin.device_open.store(true);
  return true;
}

bool init_hw(char* name, char* model, std::int32_t* hw_type) {
  if (!ensure_device_open()) return true;  // the host learns of it from OpenHW
  plugin.sample_rate_index = default_sample_rate_index;
  set_sample_rate(default_sample_rate_index);
  plugin.att_index = default_att_index;
  set_attenuator(default_att_index);
  plugin.mgc_index = default_mgc_index;
  set_mgc(default_mgc_index);

  const sdr_handle* h = plugin.handle.load();
  copy_host_text(name, h->name);
  copy_host_text(model, h->serial);
  if (std::int32_t type = hardware_type(h->format.format_code); type != 0 && hw_type != nullptr)
    *hw_type = type;
  ensure_block_buffer(h);
  return true;
}

std::int64_t start_hw64(std::int64_t lo_hz) {
  if (!ensure_device_open()) return -1;
  sdr_handle* h = plugin.handle.load();
  std::int64_t samples = h->format.samples_per_block;
  stop_streaming_thread();
  set_hw_lo64(lo_hz);
  plugin.api.load()->start_stream(h);
  // A host that never called InitHW still gets blocks.
  ensure_block_buffer(h);

  plugin.streaming_stop.store(false);
  os::start_worker(streaming_thread, nullptr, thread_stack_bytes, plugin.streaming_running);

  if (!plugin.watchdog_running.load()) {
    plugin.watchdog_stop.store(false);
    os::start_worker(watchdog_thread, nullptr, thread_stack_bytes, plugin.watchdog_running);
  }
  return samples;
}

void stop_hw() {
  stop_streaming_thread();
  if (sdr_handle* h = plugin.handle.load()) plugin.api.load()->stop_stream(h);
}

void close_device() {
  sdr_handle* h = plugin.handle.load();
  if (!plugin.device_open.load() || h == nullptr) return;
  plugin.device_open.store(false);
  plugin.api.load()->close(h);
  plugin.handle.store(nullptr);
}

void stop_watchdog() {
  os::stop_thread(plugin.watchdog_stop, plugin.watchdog_running, stop_poll_ms);
}

void release_block_buffer() {
  // Only once streaming_thread has ended: nothing reads the buffer now.
  if (plugin.streaming_running.load()) return;
  std::free(plugin.block_buffer.exchange(nullptr));
}

}  // namespace extio
