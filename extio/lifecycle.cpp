// Opening and closing the device, the lifecycle exports (InitHW, StartHW64,
// StopHW, CloseHW) and the host callback's status call. The threads' records
// are in thread_records.cpp, the threads in streaming_thread.cpp and
// watchdog_thread.cpp; plugin.h tells which lock guards what.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extio/lifecycle.h"
#include "extio/settings_file.h"
#ifdef _WIN32
#include "extio/window.h"
#endif

namespace extio {

namespace {

// InitHW's name text when no receiver opened; the model text is then the
// serial number it looked for ("" for the first free one).
constexpr const char* no_receiver_name = "no receiver";
constexpr const char* saved_receiver_gone_line =
    "ExtIO_tavik: the saved receiver %s is not attached: opened the first free one, and the "
    "saved choice is cleared\n";

// The text, cut to 15 characters, then zero bytes up to the 16th.
void copy_host_text(char* out, const char* text) {
  if (out == nullptr) return;
  std::memset(out, 0, EXTIO_HOST_TEXT_BYTES);
  std::size_t n = strnlen(text, EXTIO_HOST_TEXT_BYTES - 1);
  std::memcpy(out, text, n);
}

// Hardware type for a stream format code, or 0 for none. The plug-in keeps a
// block buffer for SDR_FORMAT_INT16 alone, the form the receiver sends.
std::int32_t hardware_type(std::uint32_t format_code) {
  switch (format_code) {
    case SDR_FORMAT_INT16: return EXTIO_HW_INT16;
    case SDR_FORMAT_INT32: return EXTIO_HW_INT32;
    case SDR_FORMAT_FLOAT32: return EXTIO_HW_FLOAT32;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// The device, under state_lock.

// The device library's table. On Windows the plug-in loads tavik.dll itself,
// from its own folder, so that a host may load the plug-in from any folder;
// null when it cannot be loaded.
const sdr_api* device_library_table() {
#ifdef EXTIO_DEVICE_LIBRARY
  os::library* lib = plugin.device_library.load();
  if (lib == nullptr) {
    lib = os::library_load_beside_self(EXTIO_DEVICE_LIBRARY);
    if (lib == nullptr) return nullptr;
    plugin.device_library.store(lib);
  }
  auto init = reinterpret_cast<decltype(&tavik_init)>(os::library_symbol(lib, "tavik_init"));
  return init != nullptr ? init() : nullptr;
#else
  return tavik_init();
#endif
}

}  // namespace

void* device_library_call(const char* name) {
#ifdef EXTIO_DEVICE_LIBRARY
  os::library* lib = plugin.device_library.load();
  return lib != nullptr ? os::library_symbol(lib, name) : nullptr;
#else
  if (std::strcmp(name, "tavik_get_info") == 0) return reinterpret_cast<void*>(&tavik_get_info);
  if (std::strcmp(name, "tavik_choose_receiver") == 0)
    return reinterpret_cast<void*>(&tavik_choose_receiver);
  if (std::strcmp(name, "tavik_list_receivers") == 0)
    return reinterpret_cast<void*>(&tavik_list_receivers);
  return nullptr;
#endif
}

namespace {

// Lets the device library go, once no device is open: a host that unloads
// the plug-in after CloseHW unloads it too.
void release_device_library() {
  if (os::library* lib = plugin.device_library.exchange(nullptr)) {
    plugin.api.store(nullptr);
    os::library_close(lib);
  }
}

// The receiver with the serial number, or for "" the first free one.
sdr_handle* open_receiver(const sdr_api* api, const char* serial) {
  if (auto choose = reinterpret_cast<decltype(&tavik_choose_receiver)>(
          device_library_call("tavik_choose_receiver")))
    choose(serial[0] != '\0' ? serial : nullptr);
  return api->open(SDR_DEVICE_RECEIVER);
}

}  // namespace

bool ensure_device_open() {
  if (plugin.device_open.load()) return true;
  const sdr_api* api = device_library_table();
  if (api == nullptr) return false;
  plugin.api.store(api);
  // The receiver the host chose by serial, else the first free one.
  sdr_handle* h = open_receiver(api, plugin.receiver_serial);
  if (h == nullptr && plugin.receiver_serial_from_file && plugin.receiver_serial[0] != '\0') {
    // A host that keeps no settings has no way past a saved receiver that
    // was replaced: the first free one opens instead, and the choice is
    // cleared, so that the file this session saves no longer names it. The
    // host's stdout stays clean; the library's line above said it is gone.
    h = open_receiver(api, "");
    if (h != nullptr) {
      std::fprintf(stderr, saved_receiver_gone_line, plugin.receiver_serial);
      std::fflush(stderr);
      plugin.receiver_serial[0] = '\0';
      plugin.receiver_serial_from_file = false;
    }
  }
  if (h == nullptr) return false;
  plugin.handle.store(h);
  plugin.device_open.store(true);
  return true;
}

namespace {

// One buffer for the plug-in's life: later calls keep the one there is.
void ensure_block_buffer(const sdr_handle* h) {
  if (plugin.block_buffer.load() != nullptr || h->format.format_code != SDR_FORMAT_INT16) return;
  std::size_t bytes = std::size_t{h->format.samples_per_block} * bytes_per_sample;
  plugin.block_buffer.store(static_cast<std::uint8_t*>(std::calloc(bytes ? bytes : 1, 1)));
}

}  // namespace

void stop_device_stream() {
  if (sdr_handle* h = plugin.handle.load()) plugin.api.load()->stop_stream(h);
}

// The repeat guards belong to the device that was told.
void close_device() {
  sdr_handle* h = plugin.handle.load();
  if (!plugin.device_open.load() || h == nullptr) return;
  plugin.device_open.store(false);
  plugin.api.load()->close(h);
  plugin.handle.store(nullptr);
  plugin.last_att_applied.store(-1);
  plugin.last_mgc_applied.store(-1);
  plugin.last_rate_applied.store(0);
}

void close_for_host() {
  plugin.close_when_streaming_ends = false;
  stop_device_stream();
  close_device();
  release_device_library();
  std::free(plugin.block_buffer.exchange(nullptr));
}

constinit plugin_state plugin{};

void status_call(std::int32_t code) {
  if (extio_callback cb = plugin.host_callback.load()) cb(-1, code, 0.0f, nullptr);
}

namespace {

// The defaults, but for what the host restored since the last InitHW; also
// without a receiver, for the start that opens one later to send.
void take_defaults_unless_restored() {
  if (!plugin.rate_restored) {
    plugin.sample_rate_index.store(default_sample_rate_index);
    plugin.sample_rate_hz.store(ladder_hz[default_sample_rate_index]);
  }
  if (!plugin.att_restored) plugin.att_index.store(default_att_index);
  if (!plugin.mgc_restored) plugin.mgc_index.store(default_mgc_index);
  plugin.rate_restored = plugin.att_restored = plugin.mgc_restored = false;
}

// InitHW's step under state_lock.
void init_device(char* name, char* model, std::int32_t* hw_type) {
  take_defaults_unless_restored();
  if (!ensure_device_open()) {
    // OpenHW tells the host; its buffers say so too, and which receiver
    // was looked for.
    copy_host_text(name, no_receiver_name);
    copy_host_text(model, plugin.receiver_serial);
    return;
  }
  plugin.settings_in_use.store(true);
  // The rate is sent again even when unchanged, as every InitHW does.
  plugin.last_rate_applied.store(0);
  apply_host_values();

  const sdr_handle* h = plugin.handle.load();
  copy_host_text(name, h->name);
  copy_host_text(model, h->serial);
  if (std::int32_t type = hardware_type(h->format.format_code); type != 0 && hw_type != nullptr)
    *hw_type = type;
  ensure_block_buffer(h);
}

}  // namespace

bool init_hw(char* name, char* model, std::int32_t* hw_type) {
  // A host that restored nothing before its first InitHW gets the values
  // the plug-in saved at the last CloseHW.
  if (!plugin.saved_settings_considered.exchange(true) && !plugin.host_restored_settings.load())
    load_saved_settings();
  const bool outside = !on_streaming_thread();
  if (outside) {
    plugin.lifecycle_lock.lock();
    // A close asked from a block callback comes first.
    bool close_pending;
    {
      lock_scope hold(plugin.state_lock);
      close_pending = plugin.close_when_streaming_ends;
    }
    if (close_pending) stop_streaming_thread();
  }
  {
    lock_scope hold(plugin.state_lock);
    init_device(name, model, hw_type);
  }
  if (outside) plugin.lifecycle_lock.unlock();
  return true;
}

std::int64_t start_hw64(std::int64_t lo_hz) {
  bool lo_moved = false;
  std::int64_t samples = EXTIO_START_FAILED;
  if (on_streaming_thread()) {
    samples = restart_in_place(lo_hz, lo_moved);
  } else {
    lifecycle_step([&] {
      samples = EXTIO_START_FAILED;
      if (ensure_device_open()) {
        sdr_handle* h = plugin.handle.load();
        samples = h->format.samples_per_block;
        // A reopened or replugged receiver, or one the host restored values
        // for while it was closed, runs with what the plug-in reports.
        apply_host_values();
        set_hw_lo64(lo_hz, lo_moved);
        plugin.api.load()->start_stream(h);
        // A host that never called InitHW still gets blocks.
        ensure_block_buffer(h);
        start_plugin_thread(plugin.streaming, streaming_thread);
        start_plugin_thread(plugin.watchdog, watchdog_thread);
      }
      return take_finished();
    });
  }
  if (lo_moved) status_call(EXTIO_STATUS_LO_CHANGED);
  return samples;
}

void stop_hw() {
  if (on_streaming_thread()) return stop_from_callback(false);
  lifecycle_step([] {
    stop_device_stream();
    return take_finished();
  });
}

void close_hw() {
#ifdef _WIN32
  // The window goes first: it reads the device, and the host may unload the
  // plug-in once this returns.
  end_window();
#endif
  if (on_streaming_thread()) {
    stop_from_callback(true);
    return save_settings();
  }
  // Once this returns, no plug-in thread runs any more.
  lifecycle_step([] {
    close_for_host();  // streaming_thread has ended: nothing reads the buffer now
    retire_watchdog();
    release_own_watchdog();
    return take_all_ended();
  });
  save_settings();  // with no lock held: it waits for the disk
}

}  // namespace extio
