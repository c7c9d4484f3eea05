// The plug-in's state and the helpers behind its exports.
//
// Locking: one plug-in lock serialises everything that uses the device
// handle: the host's exports that reach the device and the watchdog's fault
// path. streaming_thread takes no lock: the handle it reads cannot be closed
// while it runs, since both ways of closing end it first. Nothing waits for
// a plug-in thread while holding the lock that thread needs: CloseHW stops
// the watchdog before it takes the lock, and an export that the host calls
// from inside its callback (on streaming_thread) does not take the lock,
// since a stop may be holding it while it waits for that very thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "extio/extio_api.h"
#include "platform/os.h"
#include "tavik/api/tavik.h"

namespace extio {

inline constexpr std::size_t thread_stack_bytes = 64 * 1024;
inline constexpr std::uint32_t streaming_backoff_ms = 25;
inline constexpr std::uint32_t watchdog_period_ms = 100;
inline constexpr std::uint32_t stop_poll_ms = 10;
inline constexpr std::uint32_t device_type_receiver = 0;
inline constexpr std::uint32_t bytes_per_sample = 4;  // format 0: complex int16

inline constexpr int32_t default_sample_rate_index = 5;
inline constexpr int32_t default_att_index = 5;
inline constexpr int32_t default_mgc_index = 2;
inline constexpr int32_t sample_rate_count = 10;  // ladder indices offered to the host

struct plugin_state {
  std::atomic<const sdr_api*> api{nullptr};
  std::atomic<sdr_handle*> handle{nullptr};
  std::atomic<bool> device_open{false};  // 1 only while handle holds an open device
  std::atomic<extio_callback> host_callback{nullptr};

  // The host's values; they survive every close.
  std::int64_t lo_frequency = 0;
  std::uint32_t sample_rate_hz = 0;
  std::int32_t att_index = 0;
  std::int32_t mgc_index = 0;
  std::int32_t sample_rate_index = 0;
  std::int32_t last_att_applied = -1;  // -1: nothing applied yet
  std::int32_t last_mgc_applied = -1;

  // One sample block. Allocated at the first InitHW or start and kept until
  // CloseHW, so a running streaming_thread never sees it change or freed.
  std::atomic<std::uint8_t*> block_buffer{nullptr};

  std::atomic<bool> streaming_running{false};
  std::atomic<bool> streaming_stop{false};
  std::atomic<bool> watchdog_running{false};
  std::atomic<bool> watchdog_stop{false};

  // The plug-in lock. A flag rather than an operating-system mutex: it
  // needs no allocation, so nothing is left behind when the host unloads
  // the plug-in. It is rarely contended (the host against the watchdog).
  std::atomic<bool> locked{false};
};

extern constinit plugin_state plugin;

inline bool has_device() { return plugin.device_open.load() && plugin.handle.load() != nullptr; }

// Holds the plug-in lock for a scope.
class plugin_lock {
public:
  plugin_lock();
  ~plugin_lock();
  plugin_lock(const plugin_lock&) = delete;
  plugin_lock& operator=(const plugin_lock&) = delete;

private:
  bool held_;
};

// The callback's status call, skipped without a callback.
void status_call(std::int32_t code);

// Helpers below expect the plug-in lock held.

// The lazy open shared by InitHW, StartHW and StartHW64.
bool ensure_device_open();
bool init_hw(char* name, char* model, std::int32_t* hw_type);
std::int64_t start_hw64(std::int64_t lo_hz);
void stop_hw();
void close_device();
// Ends the watchdog and waits for it; called without the plug-in lock.
void stop_watchdog();
// CloseHW's last step: the host may unload the plug-in next.
void release_block_buffer();

std::int64_t set_hw_lo64(std::int64_t lo_hz);
std::int32_t get_sample_rate(std::int32_t index, double* rate);
std::int32_t set_sample_rate(std::int32_t index);
std::int32_t get_bandwidth(std::int32_t index);
std::int32_t get_attenuator(std::int32_t index, float* db);
std::int32_t set_attenuator(std::int32_t index);
std::int32_t get_mgc(std::int32_t index, float* db);
std::int32_t set_mgc(std::int32_t index);
std::int32_t get_agc(std::int32_t index, char* text);

// Settings take no lock and touch no device.
std::int32_t get_setting(std::int32_t index, char* description, char* value);
void set_setting(std::int32_t index, const char* value);

}  // namespace extio
