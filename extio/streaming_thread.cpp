// streaming_thread: one block at a time out of the device library into the
// host's callback, its end, and the lifecycle exports that the callback may
// call on it.
#include "extio/lifecycle.h"

namespace extio {

// Which plug-in thread the calling code runs on is told by thread ids, not
// by thread_local data: a DLL's emulated TLS would keep a TLS slot of the
// host's for good at every unload.
bool on_streaming_thread() { return plugin.streaming_id.load() == os::current_thread_id(); }

namespace {

// The record of streaming_thread, on that thread only.
plugin_thread* own_streaming_record() { return plugin.streaming_self.load(); }

bool streaming_should_run(const plugin_thread* self) {
  return !self->worker.stop.load() && !self->end_after_callback.load();
}

// Blocks to the host until a stop. handle and block_buffer cannot change
// while this thread runs: both are released only once it has ended.
void deliver_blocks(const plugin_thread* self) {
  while (streaming_should_run(self)) {
    sdr_handle* h = plugin.handle.load();
    std::uint8_t* buffer = plugin.block_buffer.load();
    const sdr_api* api = plugin.api.load();
    if (h != nullptr && buffer != nullptr) {
      std::uint16_t samples = h->format.samples_per_block;
      if (api->read_samples(h, buffer, std::uint32_t{samples} * bytes_per_sample)) {
        if (plugin.i_first.load()) swap_to_i_first(buffer, samples);
        if (extio_callback cb = plugin.host_callback.load()) cb(samples, 0, 0.0f, buffer);
        continue;  // a backlog is drained without pausing
      }
    }
    os::sleep_ms(streaming_backoff_ms);
  }
}

// Under state_lock, once the loop is over: does a CloseHW asked from the
// callback, now that the callback has returned, and leaves the slot. True
// when this thread closed the device and nobody is stopping it: nobody then
// waits for it while holding a lock, so it may wait for the watchdog it
// hands back, and no later call may come to join it.
bool leave_streaming(plugin_thread* self, plugin_thread*& watchdog) {
  const bool unstopped = plugin.streaming == self;
  const bool closed = plugin.close_when_streaming_ends;
  if (closed) {
    close_for_host();
    if (unstopped)
      watchdog = take_watchdog();
    else
      retire_watchdog();
  }
  if (unstopped) {
    // A later call, or the unload, joins it.
    plugin.streaming = nullptr;
    push_ended(self);
  }
  return unstopped && closed;
}

// The end of a thread that closed the device itself. Where a thread keeps
// its module loaded it lets itself go; elsewhere the unload joins it.
void end_after_own_close(plugin_thread* self, plugin_thread* watchdog) {
  if (watchdog != nullptr) {
    os::join_worker(watchdog->worker, stop_poll_ms);
    delete watchdog;
  }
  lock_scope hold(plugin.state_lock);
  if (os::threads_hold_their_module && take_from_ended(self)) {
    os::detach_worker(self->worker);
    delete self;
    return;
  }
  self->worker.running.store(false);
}

}  // namespace

void streaming_thread(void* raw) {
  auto* self = static_cast<plugin_thread*>(raw);
  const std::uint64_t me = os::current_thread_id();
  self->id.store(me);
  plugin.streaming_self.store(self);
  plugin.streaming_id.store(me);
  deliver_blocks(self);
  // No callback any more; a thread started after this one may own the id.
  std::uint64_t own = me;
  plugin.streaming_id.compare_exchange_strong(own, 0);

  plugin_thread* watchdog = nullptr;
  {
    lock_scope hold(plugin.state_lock);
    if (!leave_streaming(self, watchdog)) {
      self->worker.running.store(false);
      return;
    }
  }
  end_after_own_close(self, watchdog);
}

std::int64_t restart_in_place(std::int64_t lo_hz, bool& lo_moved) {
  lock_scope hold(plugin.state_lock);
  if (!ensure_device_open()) return EXTIO_START_FAILED;
  sdr_handle* h = plugin.handle.load();
  std::int64_t samples = h->format.samples_per_block;
  apply_host_values();
  set_hw_lo64(lo_hz, lo_moved);
  plugin.api.load()->start_stream(h);
  // This thread goes on streaming, unless another thread is stopping it.
  own_streaming_record()->end_after_callback.store(false);
  plugin.close_when_streaming_ends = false;
  start_plugin_thread(plugin.watchdog, watchdog_thread);
  return samples;
}

void stop_from_callback(bool close) {
  lock_scope hold(plugin.state_lock);
  own_streaming_record()->end_after_callback.store(true);
  if (close)
    plugin.close_when_streaming_ends = true;
  else
    stop_device_stream();
}

}  // namespace extio
