// The control API of sim_control.h.
#include <algorithm>
#include <cstring>

#include "sim/emulator.h"

namespace {

using sim::emulator;
using sim::receiver;
using sim::state_lock;

// Runs fn on the emulator with its lock held.
template <typename Fn>
auto with_emulator(Fn&& fn) {
  // The order of these locals matters: they are destroyed in reverse, so the lock is released
  // before the use of the emulator that it belongs to ends.
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  return fn(e);
}

// Runs fn on the emulator and the selected receiver with the lock held.
template <typename Fn>
auto with_receiver(Fn&& fn) {
  // The selection is read after the lock is taken, so another thread's sim_select_receiver cannot
  // change it between the lookup and fn.
  return with_emulator([&](emulator& e) { return fn(e, e.receivers[e.selected]); });
}

}  // namespace

extern "C" {

void sim_reset(void) {
  // The reset reads the environment again at its end, so a TAVIK_SIM_ variable overrides the
  // built-in default after this call too.
  with_emulator([](emulator& e) { sim::reset(e); });
}

void sim_set_device_count(uint32_t count) {
  // A count above SIM_MAX_DEVICES is clamped. Lowering it marks the handles of the devices cut off
  // as unplugged, and raising it again does not revive them: the program has to close them and
  // open new ones.
  with_emulator([&](emulator& e) { sim::set_attached(e, count); });
}

bool sim_set_device_info(uint32_t index, const sim_device_info* info) {
  if (index >= SIM_MAX_DEVICES || info == nullptr) return false;
  return with_emulator([&](emulator& e) {
    e.devices[index].info = *info;
    return true;
  });
}

bool sim_get_chip_config(uint32_t index, uint8_t config[SIM_CONFIG_SIZE]) {
  if (index >= SIM_MAX_DEVICES || config == nullptr) return false;
  return with_emulator([&](emulator& e) {
    std::memcpy(config, e.devices[index].chip_config.data(), SIM_CONFIG_SIZE);
    return true;
  });
}

bool sim_set_chip_config(uint32_t index, const uint8_t config[SIM_CONFIG_SIZE]) {
  if (index >= SIM_MAX_DEVICES || config == nullptr) return false;
  return with_emulator([&](emulator& e) {
    // This replaces the stored bytes without touching config_writes, so a test's own setup does
    // not show up in sim_chip_config_writes.
    std::memcpy(e.devices[index].chip_config.data(), config, SIM_CONFIG_SIZE);
    return true;
  });
}

uint32_t sim_chip_config_writes(uint32_t index) {
  if (index >= SIM_MAX_DEVICES) return 0;
  return with_emulator([&](emulator& e) { return e.devices[index].config_writes; });
}

void sim_set_versions(uint32_t driver_version, uint32_t library_version) {
  with_emulator([&](emulator& e) {
    e.driver_version = driver_version;
    e.library_version = library_version;
  });
}

bool sim_select_receiver(uint32_t index) {
  // The limit is the size of the receiver array and not the attached count, so a receiver can be
  // set up before its device is attached.
  if (index >= SIM_MAX_DEVICES) return false;
  return with_emulator([&](emulator& e) {
    e.selected = index;
    return true;
  });
}

bool sim_set_bus(const char* name) {
  if (name == nullptr) return false;
  // The change is refused while a handle that is not unplugged exists, because its bridge was
  // locked under the old name. An empty name is accepted and ends the sharing.
  return with_emulator([&](emulator& e) { return sim::set_bus(e, name); });
}

void sim_set_serial_number(uint64_t serial) {
  with_receiver([&](emulator&, receiver& rx) { rx.serial_number = serial; });
}

void sim_set_content(sim_content content) {
  with_receiver([&](emulator&, receiver& rx) { rx.content = content; });
}

void sim_set_reference_ppm(double ppm) {
  // The offset has no part in the pace of the stream, so nothing is settled or rebased here; it
  // reaches the samples through current_scene_settings.
  with_receiver([&](emulator&, receiver& rx) { rx.reference_ppm = ppm; });
}

void sim_set_extra_carrier(uint64_t frequency_hz, int base_dbfs) {
  // A level above 0 dBFS leaves the earlier carrier as it was.
  if (base_dbfs > 0) return;
  with_receiver([&](emulator&, receiver& rx) { rx.extra = {frequency_hz, base_dbfs}; });
}

void sim_set_pacing_rate(uint32_t samples_per_second) {
  with_receiver([&](emulator& e, receiver& rx) {
    // produced_bytes multiplies the whole time since the epoch by the rate in force when it is
    // called, so queued reads are served before the rate changes. One second after the epoch it
    // counts 1,000,000 samples at 1 MS/s, but 4,000,000 once the rate reads 4 MS/s.
    sim::settle_stream(e, rx);
    // Zero hands the pace back to the receiver's own sample rate, see pacing_rate.
    rx.paced_rate_hz = samples_per_second;
    sim::rebase_stream(e, rx);
    // A wake time worked out at the old rate no longer holds, so waiters have to look again.
    e.changed.notify_all();
  });
}

void sim_set_pacing(sim_pacing pacing) {
  with_receiver([&](emulator& e, receiver& rx) {
    // Settled under the old mode for the same reason as a rate change: once unthrottled,
    // produced_bytes returns UINT64_MAX and the elapsed time no longer counts.
    sim::settle_stream(e, rx);
    rx.pacing = pacing;
    sim::rebase_stream(e, rx);
    e.changed.notify_all();
  });
}

void sim_set_pipe_timeout_ms(uint32_t timeout_ms) {
  with_emulator([&](emulator& e) { e.timeout_ms = timeout_ms; });
}

void sim_set_reply_mode(sim_reply_mode mode, uint32_t arg) {
  with_receiver([&](emulator&, receiver& rx) {
    rx.reply_mode = mode;
    rx.reply_arg = arg;
    // A countdown left by an earlier late mode belongs to that mode only.
    rx.late_reads = 0;
  });
}

void sim_set_d3xx_model(sim_d3xx_model model) {
  with_emulator([&](emulator& e) { e.d3xx_model = model; });
}

void sim_set_overlapped_record_bytes(uint32_t bytes) {
  with_emulator([&](emulator& e) { e.overlapped_record_bytes = bytes; });
}

void sim_set_timing(sim_timing model) {
  with_receiver([&](emulator& e, receiver& rx) {
    sim::serve_queues(e, rx, sim::stream_now(rx));
    rx.timing.model = model;
    // The device starts empty under the new model, its stream running on.
    const sim::steady::time_point now = sim::stream_now(rx);
    sim::timing_start(rx, now);
    // Unlike rebase_stream, which continues from the bytes the device has accepted, this continues
    // from the reader's position, as the emptied device holds nothing in between.
    rx.stream.bytes_at_epoch = rx.stream.position;
    rx.stream.epoch = now;
    rx.timing.buffer.accounted = rx.stream.epoch;
    e.changed.notify_all();
  });
}

void sim_set_hiccup(uint32_t hold_ms, uint32_t every_ms) {
  with_receiver([&](emulator&, receiver& rx) {
    // A hold of zero, or one as long as its period, switches hiccups off by zeroing both values: 5
    // and 100 are kept, 100 and 100 become 0 and 0.
    const bool on = hold_ms > 0 && hold_ms < every_ms;
    rx.hiccup.hold = std::chrono::milliseconds(on ? hold_ms : 0);
    rx.hiccup.every = std::chrono::milliseconds(on ? every_ms : 0);
    rx.hiccup.origin = sim::stream_now(rx);
  });
}

void sim_set_receiver_buffer(uint32_t bytes) {
  with_receiver([&](emulator&, receiver& rx) { rx.timing.receiver_buffer_bytes = bytes; });
}

uint64_t sim_stream_samples_lost(void) {
  return with_receiver([](emulator& e, receiver& rx) {
    const sim::steady::time_point now = sim::stream_now(rx);
    // Queued reads that ended by now made room before now.
    sim::serve_queues(e, rx, now);
    // Losses are brought up to date only while the stream runs; stop_stream has already accounted
    // for a stopped one up to its end.
    if (sim::timing_applies(rx) && rx.stream.running) sim::timing_account(rx, now);
    return rx.timing.buffer.lost_samples;
  });
}

void sim_get_receiver_state(sim_receiver_state* out) {
  if (out == nullptr) return;
  with_receiver([&](emulator&, receiver& rx) { *out = rx.state; });
}

uint64_t sim_stream_bytes_delivered(void) {
  return with_receiver([](emulator&, receiver& rx) { return rx.bytes_delivered; });
}

uint32_t sim_stream_requests_pending(uint64_t* bytes) {
  return with_receiver([&](emulator& e, receiver& rx) {
    std::uint32_t count = 0;
    std::uint64_t asked = 0;
    for (const auto& [value, h] : e.handles) {
      // Handles belong to the emulator and not to a receiver, so those of other bridges are
      // skipped.
      if (h->device_index != rx.index) continue;
      for (const std::shared_ptr<sim::request>& r : h->queued) {
        ++count;
        asked += r->length;
      }
    }
    if (bytes != nullptr) *bytes = asked;
    return count;
  });
}

uint32_t sim_packet_count(void) {
  return with_receiver(
      [](emulator&, receiver& rx) { return static_cast<uint32_t>(rx.packets.size()); });
}

bool sim_packet_at(uint32_t index, sim_packet* out) {
  if (out == nullptr) return false;
  return with_receiver([&](emulator&, receiver& rx) {
    if (index >= rx.packets.size()) return false;
    *out = rx.packets[index];
    return true;
  });
}

bool sim_wait_packets(uint32_t count, uint32_t timeout_ms) {
  // with_emulator does not fit here: the wait has to release the lock so that packets can arrive,
  // which takes a unique_lock.
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::unique_lock<state_lock> held(e.lock);
  // The receiver selected when the wait began, whatever is selected meanwhile.
  const receiver& rx = e.receivers[e.selected];
  // The condition is tested before sleeping, so a count already reached returns true at once, even
  // with a zero timeout. The count covers packets since the last reset, not since this call.
  return e.changed.wait_for(held, std::chrono::milliseconds(timeout_ms),
                            [&] { return rx.packets.size() >= count; });
}

void sim_queue_reply_read(const uint8_t* data, uint32_t length) {
  if (data == nullptr && length > 0) return;
  with_receiver([&](emulator& e, receiver& rx) {
    // The bytes are copied, so the caller may reuse its buffer. Null with length 0 queues an empty
    // reply.
    rx.scripted.push_back({std::vector<uint8_t>(data, data + length), FT_OK});
    e.changed.notify_all();
  });
}

void sim_queue_reply_failure(uint32_t status) {
  with_receiver([&](emulator& e, receiver& rx) {
    // Failures share the queue with scripted replies, so the two keep the order in which they were
    // added.
    rx.scripted.push_back({{}, status});
    e.changed.notify_all();
  });
}

void sim_fail_device_count(uint32_t times) {
  with_emulator([&](emulator& e) { e.fail.device_count = times; });
}

void sim_fail_device_list(bool fail) {
  with_emulator([&](emulator& e) { e.fail.device_list = fail; });
}

void sim_fail_create(bool fail) {
  with_emulator([&](emulator& e) { e.fail.create = fail; });
}

void sim_fail_create_from(uint32_t nth) {
  // create_handle compares this with calls.create, which counts from the last reset and not from
  // this call; zero turns it off.
  with_emulator([&](emulator& e) { e.fail.create_from = nth; });
}

void sim_fail_config_read(bool fail) {
  with_emulator([&](emulator& e) { e.fail.config_read = fail; });
}

void sim_fail_config_write(bool fail) {
  with_emulator([&](emulator& e) { e.fail.config_write = fail; });
}

void sim_fail_pipe_write(bool fail) {
  with_emulator([&](emulator& e) { e.fail.pipe_write = fail; });
}

void sim_fail_next_stream_read() {
  with_emulator([](emulator& e) { e.fail.stream_next = true; });
}

void sim_fail_stream_read(uint32_t nth, bool and_after) {
  with_emulator([&](emulator& e) {
    e.fail.stream_nth = nth;
    // With nth 0 the flag is stored as false whatever the caller passed.
    e.fail.stream_and_after = nth != 0 && and_after;
  });
}

void sim_unplug(void) {
  // This detaches every device, not just the selected receiver's. The handles stay in the table
  // until they are closed, so open_handles still counts them.
  with_emulator([](emulator& e) { sim::set_attached(e, 0); });
}

void sim_set_trace(bool on) {
  with_emulator([&](emulator& e) { e.trace = on; });
}

bool sim_get_pipe_timeouts(void* handle, uint8_t pipe, sim_pipe_timeouts* out) {
  const int index = sim::pipe_index(pipe);
  if (index < 0 || out == nullptr) return false;
  return with_emulator([&](emulator& e) {
    const std::shared_ptr<sim::handle> h = sim::find_handle(e, handle);
    if (h == nullptr) return false;
    *out = e.timed_calls[static_cast<std::size_t>(index)];
    // Filled in after the copy, which would otherwise overwrite it: the rest of the record is kept
    // per pipe, while this value depends on the handle.
    out->handle_ms = sim::pipe_timeout_ms(e, *h, index);
    return true;
  });
}

sim_call_counts sim_get_call_counts(void) {
  return with_emulator([](emulator& e) {
    sim_call_counts counts = e.calls;
    // The number of open handles is taken from the table at this moment and set in the copy alone.
    counts.open_handles = static_cast<uint32_t>(e.handles.size());
    return counts;
  });
}

}  // extern "C"
