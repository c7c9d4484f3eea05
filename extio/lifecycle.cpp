// Opening, starting, stopping and closing the device, the host callback, and
// the plug-in's two threads. plugin.h tells which lock guards what.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "extio/plugin.h"
#include "extio/settings_file.h"
#ifdef _WIN32
#include "extio/window.h"
#endif

namespace extio {

namespace {

constexpr std::size_t host_text_bytes = 16;  // what InitHW writes into each host buffer
// InitHW's name text when no receiver opened; the model text is then the
// serial number it looked for ("" for the first free one).
constexpr const char* no_receiver_name = "no receiver";
constexpr const char* saved_receiver_gone_line =
    "ExtIO_tavik: the saved receiver %s is not attached: opened the first free one, and the "
    "saved choice is cleared\n";

// Which plug-in thread the calling code runs on is told by thread ids, not
// by thread_local data: a DLL's emulated TLS would keep a TLS slot of the
// host's for good at every unload.

bool on_streaming_thread() { return plugin.streaming_id.load() == os::current_thread_id(); }

// The record of streaming_thread, on that thread only.
plugin_thread* own_streaming_record() { return plugin.streaming_self.load(); }

// A record whose thread is still running and is the caller.
bool is_own(const plugin_thread* t) {
  return t->worker.running.load() && t->id.load() == os::current_thread_id();
}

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
    case 1: return EXTIO_HW_INT32;
    case 2: return EXTIO_HW_FLOAT32;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Steps under state_lock.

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

// The lazy open shared by InitHW, StartHW and StartHW64.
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

// One buffer for the plug-in's life: later calls keep the one there is.
void ensure_block_buffer(const sdr_handle* h) {
  if (plugin.block_buffer.load() != nullptr || h->format.format_code != 0) return;
  std::size_t bytes = std::size_t{h->format.samples_per_block} * bytes_per_sample;
  plugin.block_buffer.store(static_cast<std::uint8_t*>(std::calloc(bytes ? bytes : 1, 1)));
}

void stop_device_stream() {
  if (sdr_handle* h = plugin.handle.load()) plugin.api.load()->stop_stream(h);
}

// The next device starts from nothing applied: the repeat guards belong to
// the device that was told.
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

void push_ended(plugin_thread* t) {
  t->next = plugin.ended;
  plugin.ended = t;
}

// Asks the watchdog to end and hands its record to the caller, who joins
// it; null without one. A retired watchdog never makes its status call 108.
plugin_thread* take_watchdog() {
  plugin_thread* w = plugin.watchdog;
  if (w == nullptr) return nullptr;
  w->worker.stop.store(true);
  plugin.watchdog = nullptr;
  return w;
}

// Asks the watchdog to end; whoever closes next waits for it.
void retire_watchdog() {
  if (plugin_thread* w = take_watchdog()) push_ended(w);
}

// Takes t out of the ended threads; false when another thread has already
// taken it to join.
bool take_from_ended(const plugin_thread* t) {
  for (plugin_thread** at = &plugin.ended; *at != nullptr; at = &(*at)->next) {
    if (*at != t) continue;
    *at = t->next;
    return true;
  }
  return false;
}

// Ended threads that are past every callback and every lock, so that joining
// them costs nothing and waits for nobody.
plugin_thread* take_finished() {
  plugin_thread* finished = nullptr;
  for (plugin_thread** at = &plugin.ended; *at != nullptr;) {
    plugin_thread* t = *at;
    if (t->worker.running.load()) {
      at = &t->next;
      continue;
    }
    *at = t->next;
    t->next = finished;
    finished = t;
  }
  return finished;
}

// A CloseHW made from inside the watchdog's status call 108 cannot wait for
// the thread it runs on, and no call may come after it to join that thread.
// Where threads keep their module loaded, it is detached instead, and its
// record freed, unless another thread has already taken it to join;
// elsewhere it stays with the ended threads, for the unload to join.
void release_own_watchdog() {
  if constexpr (!os::threads_hold_their_module) return;
  for (plugin_thread** at = &plugin.ended; *at != nullptr; at = &(*at)->next) {
    plugin_thread* t = *at;
    if (t->released == nullptr || !is_own(t)) continue;
    *at = t->next;
    *t->released = true;
    os::detach_worker(t->worker);
    delete t;
    return;
  }
}

// Every ended thread but the caller's own, which stays for a later joiner.
plugin_thread* take_all_ended() {
  plugin_thread* all = plugin.ended;
  plugin.ended = nullptr;
  plugin_thread* out = nullptr;
  while (all != nullptr) {
    plugin_thread* t = all;
    all = t->next;
    if (is_own(t)) {
      push_ended(t);
    } else {
      t->next = out;
      out = t;
    }
  }
  return out;
}

// Joins the threads of a list taken from the state, with no lock held.
void join_threads(plugin_thread* list) {
  while (list != nullptr) {
    plugin_thread* next = list->next;
    os::join_worker(list->worker, stop_poll_ms);
    delete list;
    list = next;
  }
}

void streaming_thread(void* raw);
void watchdog_thread(void* raw);

// A new thread in an empty slot; the slot stays empty when none starts.
void start_plugin_thread(plugin_thread*& slot, os::thread_fn fn) {
  if (slot != nullptr) return;
  auto* t = new (std::nothrow) plugin_thread;
  if (t == nullptr) return;
  if (!os::start_worker(t->worker, fn, t, host_code_stack_bytes)) {
    delete t;
    return;
  }
  slot = t;
}

// ---------------------------------------------------------------------------
// Steps under lifecycle_lock, never on streaming_thread.

// Ends streaming_thread and waits for it, without state_lock: the callback
// it may be in can call any export.
void stop_streaming_thread() {
  plugin_thread* t;
  {
    lock_scope hold(plugin.state_lock);
    t = plugin.streaming;
    plugin.streaming = nullptr;
  }
  if (t == nullptr) return;
  os::stop_worker(t->worker, stop_poll_ms);
  delete t;
}

// The shape of a start, stop or close made outside streaming_thread: with
// lifecycle_lock held, end streaming_thread, then take one step under
// state_lock. The threads the step hands back are joined once both locks are
// released, since one may be in the watchdog's status call.
template <typename Step>
void lifecycle_step(Step&& step) {
  plugin.lifecycle_lock.lock();
  stop_streaming_thread();
  plugin_thread* to_join;
  {
    lock_scope hold(plugin.state_lock);
    to_join = step();
  }
  plugin.lifecycle_lock.unlock();
  join_threads(to_join);
}

// ---------------------------------------------------------------------------
// The threads.

bool streaming_should_run(const plugin_thread* self) {
  return !self->worker.stop.load() && !self->end_after_callback.load();
}

void streaming_thread(void* raw) {
  auto* self = static_cast<plugin_thread*>(raw);
  const std::uint64_t me = os::current_thread_id();
  self->id.store(me);
  plugin.streaming_self.store(self);
  plugin.streaming_id.store(me);
  // handle and block_buffer cannot change while this thread runs: both are
  // released only once it has ended.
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
  // No callback any more; a thread started after this one may own the id.
  std::uint64_t own = me;
  plugin.streaming_id.compare_exchange_strong(own, 0);

  plugin_thread* watchdog = nullptr;  // to join here, after a close
  {
    lock_scope hold(plugin.state_lock);
    // Still in its slot, nobody is stopping this thread, so nobody waits
    // for it while holding a lock: it may wait for the watchdog itself.
    const bool unstopped = plugin.streaming == self;
    const bool closed = plugin.close_when_streaming_ends;
    if (closed) {
      // CloseHW from the callback: done now that the callback has returned.
      plugin.close_when_streaming_ends = false;
      stop_device_stream();
      close_device();
      release_device_library();
      std::free(plugin.block_buffer.exchange(nullptr));
      if (unstopped)
        watchdog = take_watchdog();
      else
        retire_watchdog();
    }
    if (!unstopped) {
      self->worker.running.store(false);
      return;
    }
    // A later call, or the unload, joins it.
    plugin.streaming = nullptr;
    push_ended(self);
    if (!closed) {
      self->worker.running.store(false);
      return;
    }
  }
  if (watchdog != nullptr) {
    os::join_worker(watchdog->worker, stop_poll_ms);
    delete watchdog;
  }
  lock_scope hold(plugin.state_lock);
  // After a close no later call may come. Where a thread keeps its module
  // loaded it lets itself go; elsewhere the unload joins it.
  if (os::threads_hold_their_module && take_from_ended(self)) {
    os::detach_worker(self->worker);
    delete self;
    return;
  }
  self->worker.running.store(false);
}

void leave_watchdog_slot(plugin_thread* self) {
  if (plugin.watchdog == self) {
    plugin.watchdog = nullptr;
    push_ended(self);
  }
}

// Closes the device after a fault, as CloseHW would, with lifecycle_lock
// held. Returns whether the host is to be asked to stop: not when the host
// has closed the plug-in meanwhile, retiring this watchdog.
bool close_after_fault(plugin_thread* self) {
  stop_streaming_thread();
  lock_scope hold(plugin.state_lock);
  stop_device_stream();
  close_device();
  // Out of its slot before the status call, so that a start made from
  // inside that call starts a new watchdog.
  leave_watchdog_slot(self);
  return !self->worker.stop.load();
}

void watchdog_thread(void* raw) {
  auto* self = static_cast<plugin_thread*>(raw);
  self->id.store(os::current_thread_id());
  for (;;) {
    // The period is slept in slices so that CloseHW is not kept waiting.
    for (std::uint32_t slept = 0; slept < watchdog_period_ms && !self->worker.stop.load();
         slept += stop_poll_ms)
      os::sleep_ms(stop_poll_ms);
    if (self->worker.stop.load()) break;
    // Nobody waits for a watchdog while holding this lock, so it may wait
    // for it here; its turn comes between the host's calls.
    plugin.lifecycle_lock.lock();
    bool fault = false;
    {
      lock_scope hold(plugin.state_lock);
      sdr_handle* h = plugin.handle.load();
      if (!self->worker.stop.load() && plugin.device_open.load() && h != nullptr)
        fault = plugin.api.load()->get_status(h) != SDR_STATUS_OK;
    }
    if (!fault) {
      plugin.lifecycle_lock.unlock();
      continue;
    }
    const bool ask_to_stop = close_after_fault(self);
    plugin.lifecycle_lock.unlock();
    if (!ask_to_stop) break;
    // The host may stop, close or start again from inside this call. After a
    // CloseHW there the host may unload the plug-in at any moment: where the
    // thread was let go it only returns, touching nothing of the plug-in;
    // elsewhere the unload waits for it to end.
    bool released = false;
    {
      lock_scope hold(plugin.state_lock);
      self->released = &released;
    }
    status_call(EXTIO_STATUS_STOP_REQUESTED);
    if (released) return;
    lock_scope hold(plugin.state_lock);
    self->released = nullptr;
    self->worker.running.store(false);
    return;
  }
  lock_scope hold(plugin.state_lock);
  leave_watchdog_slot(self);
  self->worker.running.store(false);
}

// ---------------------------------------------------------------------------
// The lifecycle exports on streaming_thread, from a block callback: none of
// them waits for the thread it runs on.

std::int64_t restart_in_place(std::int64_t lo_hz, bool& lo_moved) {
  lock_scope hold(plugin.state_lock);
  if (!ensure_device_open()) return -1;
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

}  // namespace

constinit plugin_state plugin{};

namespace {

// How long the unload waits for a thread still in the host's callback.
constexpr std::uint32_t unload_wait_ms = 2000;

// Where threads do not keep their module loaded, the unload itself (and the
// program's exit) ends and joins the plug-in's threads that no call is left
// to join, such as the streaming_thread still in the block callback that
// called CloseHW: none is still in the plug-in's code when it goes. A thread
// still in the host's callback after unload_wait_ms is left as it is. A
// destructor function, not a static object's destructor, so that loading
// the plug-in runs none of its code.
[[gnu::destructor]] void join_at_unload() {
  if constexpr (os::threads_hold_their_module) return;
  plugin_thread* all;
  {
    lock_scope hold(plugin.state_lock);
    retire_watchdog();
    if (plugin_thread* s = plugin.streaming; s != nullptr && !is_own(s)) {
      s->worker.stop.store(true);
      plugin.streaming = nullptr;
      push_ended(s);
    }
    all = take_all_ended();
  }
  std::uint32_t waited = 0;
  while (all != nullptr) {
    plugin_thread* t = all;
    all = t->next;
    while (t->worker.running.load() && waited < unload_wait_ms) {
      os::sleep_ms(1);
      ++waited;
    }
    if (t->worker.running.load()) continue;
    os::join_worker(t->worker, stop_poll_ms);
    delete t;
  }
}

}  // namespace

void status_call(std::int32_t code) {
  if (extio_callback cb = plugin.host_callback.load()) cb(-1, code, 0.0f, nullptr);
}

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
    // The defaults, but for what the host restored before this call; also
    // without a receiver, for the start that opens one later to send.
    if (!plugin.rate_restored) {
      plugin.sample_rate_index.store(default_sample_rate_index);
      plugin.sample_rate_hz.store(ladder_hz[default_sample_rate_index]);
    }
    if (!plugin.att_restored) plugin.att_index.store(default_att_index);
    if (!plugin.mgc_restored) plugin.mgc_index.store(default_mgc_index);
    plugin.rate_restored = plugin.att_restored = plugin.mgc_restored = false;
    if (!ensure_device_open()) {
      // OpenHW tells the host; its buffers say so too, and which receiver
      // was looked for.
      copy_host_text(name, no_receiver_name);
      copy_host_text(model, plugin.receiver_serial);
    } else {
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
  }
  if (outside) plugin.lifecycle_lock.unlock();
  return true;
}

std::int64_t start_hw64(std::int64_t lo_hz) {
  bool lo_moved = false;
  std::int64_t samples = -1;
  if (on_streaming_thread()) {
    samples = restart_in_place(lo_hz, lo_moved);
  } else {
    lifecycle_step([&] {
      samples = -1;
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
    plugin.close_when_streaming_ends = false;
    stop_device_stream();
    close_device();
    release_device_library();
    // streaming_thread has ended: nothing reads the buffer now.
    std::free(plugin.block_buffer.exchange(nullptr));
    retire_watchdog();
    release_own_watchdog();
    return take_all_ended();
  });
  save_settings();  // with no lock held: it waits for the disk
}

}  // namespace extio
