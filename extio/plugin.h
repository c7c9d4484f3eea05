// The plug-in's state and the helpers behind its exports.
//
// Hosts call exports from any thread, also from inside their callback: from
// a status call on their own thread, from a block callback on
// streaming_thread and from the watchdog's status call 108. Two locks keep
// that safe, and no thread ever waits for itself:
//
// - state_lock guards the device handle, the host's values and the thread
//   records. It is held only for short steps: never while the host callback
//   runs, and never while a thread is waited for.
// - lifecycle_lock serialises what starts, stops or closes (StartHW, StopHW,
//   CloseHW, InitHW and the watchdog's fault path), so that "end the
//   streaming thread, then stop the stream" stays one step for the others.
//   It may be held while streaming_thread is waited for, so streaming_thread
//   never takes it: on that thread a stop or close only asks the thread to
//   end after the callback, and a start restarts the stream in place. Nobody
//   holds it while waiting for a watchdog, so the watchdog may take it.
//
// Status calls are made with no lock held. The order is lifecycle_lock, then
// state_lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "extio/extio_api.h"
#include "platform/os.h"
#include "tavik/api/receiver_profile.h"
#include "tavik/api/tavik.h"

namespace extio {

// streaming_thread and the watchdog run the host's callback, whose own
// processing may need what Windows gives a host's threads by default.
inline constexpr std::size_t host_code_stack_bytes = std::size_t{1024} * 1024;
inline constexpr std::uint32_t streaming_backoff_ms = 25;
inline constexpr std::uint32_t watchdog_period_ms = 100;
inline constexpr std::uint32_t stop_poll_ms = 10;
using tavik::bytes_per_sample;

inline constexpr int32_t default_sample_rate_index = tavik::default_rate_index;
inline constexpr int32_t default_att_index = tavik::default_attenuator_index;
inline constexpr int32_t default_mgc_index = tavik::default_gain_index;
// The receiver's lists, also when no device is open to ask (restored
// settings are checked against them).
inline constexpr int32_t sample_rate_count = tavik::offered_rate_count;  // ladder indices offered
inline constexpr int32_t attenuator_count = tavik::attenuator_count;
inline constexpr int32_t gain_count = tavik::gain_count;
inline constexpr const auto& ladder_hz = tavik::offered_rates_hz;

// A lock that needs no allocation, so nothing is left behind when the host
// unloads the plug-in. Waiters are served in the order they came (a host's
// CloseHW must not starve behind another thread's StartHW loop); they yield
// for a while, then sleep a millisecond per look.
class ticket_lock {
public:
  void lock() {
    const std::uint32_t ticket = next_.fetch_add(1, std::memory_order_relaxed);
    for (std::uint32_t tries = 0; serving_.load(std::memory_order_acquire) != ticket; ++tries)
      os::sleep_ms(tries < 100 ? 0 : 1);
  }
  void unlock() {
    serving_.store(serving_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

private:
  std::atomic<std::uint32_t> next_{0};
  std::atomic<std::uint32_t> serving_{0};
};

class lock_scope {
public:
  explicit lock_scope(ticket_lock& l) : l_(l) { l_.lock(); }
  ~lock_scope() { l_.unlock(); }
  lock_scope(const lock_scope&) = delete;
  lock_scope& operator=(const lock_scope&) = delete;

private:
  ticket_lock& l_;
};

// One run of streaming_thread or watchdog_thread. `worker.stop` is a stop
// asked by another thread; the stopper then waits for `worker.running` and
// joins. Whoever takes a record out of the state frees it after the join.
// No later call may come after a CloseHW from inside a callback. Where
// threads keep their module loaded (Windows), the thread it was called on
// is let go (detached) and its record freed; elsewhere the unload joins it.
// A streaming_thread it was called on joins the watchdog first.
struct plugin_thread {
  os::worker worker;
  std::atomic<std::uint64_t> id{0};             // the thread's own, from its first step
  std::atomic<bool> end_after_callback{false};  // a stop asked from its own callback
  plugin_thread* next = nullptr;                // in plugin_state::ended
  // Under state_lock, set on a watchdog during its status call 108: where a
  // CloseHW made from inside that call says the thread has been let go.
  bool* released = nullptr;
};

struct plugin_state {
  std::atomic<const sdr_api*> api{nullptr};
  // The device library, where the plug-in loads it itself (Windows): from
  // the first open until CloseHW.
  std::atomic<os::library*> device_library{nullptr};
  std::atomic<sdr_handle*> handle{nullptr};
  std::atomic<bool> device_open{false};  // 1 only while handle holds an open device
  std::atomic<extio_callback> host_callback{nullptr};

  // The host's values: written under state_lock, read by getters at any time.
  // They hold the defaults from the load on, so that what a host reads before
  // any InitHW (or after one that found no receiver) is what a start sends.
  std::atomic<std::int64_t> lo_frequency{0};
  std::atomic<std::uint32_t> sample_rate_hz{ladder_hz[default_sample_rate_index]};
  std::atomic<std::int32_t> att_index{default_att_index};
  std::atomic<std::int32_t> mgc_index{default_mgc_index};
  std::atomic<std::int32_t> sample_rate_index{default_sample_rate_index};
  // The frequency correction in hundredths of a ppm: the receiver is sent
  // lo_frequency as corrected by it (tavik::corrected_frequency).
  std::atomic<std::int32_t> correction_centi_ppm{0};
  // Blocks go to the host I first, each sample's halves swapped, for hosts
  // that drop the status call 135 that says they come Q first. Read once a
  // block, so that no block is ever half one order and half the other.
  std::atomic<bool> i_first{false};
  // What the open device was last sent; -1 (0 for the rate): nothing
  // (cleared at every close).
  std::atomic<std::int32_t> last_att_applied{-1};
  std::atomic<std::int32_t> last_mgc_applied{-1};
  std::atomic<std::uint32_t> last_rate_applied{0};
  // Under state_lock: the serial number (hexadecimal) of the receiver the
  // next open takes; empty: the first free one.
  char receiver_serial[SDR_TEXT_LEN] = {};
  // Under state_lock: receiver_serial came from the settings file, not from
  // the host, so an open that does not find it takes the first free receiver.
  bool receiver_serial_from_file = false;

  // Under state_lock: values the host restored since the last InitHW, which
  // that InitHW keeps instead of the defaults.
  bool rate_restored = false;
  bool att_restored = false;
  bool mgc_restored = false;
  // The settings file (settings_file.h): the first InitHW has come; the host
  // called ExtIoSetSetting before it; an InitHW has opened a device, so
  // that the values are worth saving.
  std::atomic<bool> saved_settings_considered{false};
  std::atomic<bool> host_restored_settings{false};
  std::atomic<bool> settings_in_use{false};

  // One sample block, kept from the first InitHW or start until CloseHW.
  std::atomic<std::uint8_t*> block_buffer{nullptr};

  // The streaming_thread that is in its loop, and so may be in a block
  // callback: its thread id (0 for none) and its record, which only that
  // thread reads, once it has found its own id here. Exports called from the
  // callback tell by this that they run on it.
  std::atomic<std::uint64_t> streaming_id{0};
  std::atomic<plugin_thread*> streaming_self{nullptr};

  // Under state_lock.
  plugin_thread* streaming = nullptr;      // the streaming_thread that blocks come from
  plugin_thread* watchdog = nullptr;       // the watchdog of this device
  plugin_thread* ended = nullptr;          // threads that left their slot, not yet joined
  bool close_when_streaming_ends = false;  // CloseHW was called from a block callback

  ticket_lock lifecycle_lock;
  ticket_lock state_lock;
};

extern constinit plugin_state plugin;

inline bool has_device() { return plugin.device_open.load() && plugin.handle.load() != nullptr; }

// The callback's status call, skipped without a callback. No lock is held.
void status_call(std::int32_t code);

// The lifecycle exports; each takes the locks it needs.
bool init_hw(char* name, char* model, std::int32_t* hw_type);
std::int64_t start_hw64(std::int64_t lo_hz);
void stop_hw();
void close_hw();

// Controls, under state_lock. `lo_moved` reports the status call 101 that
// the caller owes the host once the lock is released.
std::int64_t set_hw_lo64(std::int64_t lo_hz, bool& lo_moved);
// Sends the open device the LO, corrected; nothing without a device.
void send_lo();
std::int32_t get_sample_rate(std::int32_t index, double* rate);
std::int32_t set_sample_rate(std::int32_t index);
std::int32_t get_bandwidth(std::int32_t index);
std::int32_t get_attenuator(std::int32_t index, float* db);
std::int32_t set_attenuator(std::int32_t index);
std::int32_t get_mgc(std::int32_t index, float* db);
std::int32_t set_mgc(std::int32_t index);
std::int32_t get_agc(std::int32_t index, char* text);
// Sends the open device the host's rate, attenuator and gain, each only
// when it is not what the device was last sent; nothing without a device.
void apply_host_values();

// Swaps the two 16-bit halves of each 4-byte sample in place: the
// receiver's Q first becomes I first.
void swap_to_i_first(std::uint8_t* block, std::size_t samples);

// The device library's call beside its table, where it has it (an older
// tavik.dll may not): null otherwise. Under state_lock, with a device
// library loaded (an open has run).
void* device_library_call(const char* name);

// The settings by their index in ExtIoGetSetting and ExtIoSetSetting: hosts
// store them by it, so the order is kept as it is (settings.cpp's table).
enum class setting : std::int32_t {
  lo_frequency,
  sample_rate,
  att_index,
  mgc_index,
  sample_rate_index,
  correction,
  receiver_serial,
  iq_order,
};

// Settings, under state_lock. A restored value reaches an open device at
// once; `lo_moved` as for set_hw_lo64. The receiver serial takes effect at
// the next open.
std::int32_t get_setting(std::int32_t index, char* description, char* value);
void set_setting(std::int32_t index, const char* value, bool& lo_moved);
inline void set_setting(setting which, const char* value, bool& lo_moved) {
  set_setting(static_cast<std::int32_t>(which), value, lo_moved);
}
// What set_setting does with a value, also for values that come from the
// settings file and not from the host.
void restore_setting(std::int32_t index, const char* value, bool& lo_moved);

}  // namespace extio
