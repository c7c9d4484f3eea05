// The steps that open, start, stop and close the device and run the plug-in's
// two threads, shared by the files that hold them: lifecycle.cpp (the device
// opened and closed, and the lifecycle exports), thread_records.cpp (each
// thread's record and its end), streaming_thread.cpp and watchdog_thread.cpp.
// plugin.h tells which lock guards what; each step says what it needs held.
#pragma once

#include <cstdint>

#include "extio/plugin.h"

namespace extio {

// ---------------------------------------------------------------------------
// The device, under state_lock (lifecycle.cpp).

// The lazy open shared by InitHW, StartHW and StartHW64; true when a device
// is open afterwards.
bool ensure_device_open();
// A handle's stop_stream; nothing without a handle.
void stop_device_stream();
// Closes an open device; the next device starts from nothing applied.
void close_device();
// What CloseHW ends, in its order: the stream, the device, the device
// library (where the plug-in loaded it) and the block buffer; a close asked
// from a block callback is then done. Only once streaming_thread is past its
// last block. (The watchdog's close after a fault keeps the library and the
// buffer, for the host's next start.)
void close_for_host();

// ---------------------------------------------------------------------------
// The threads' records (thread_records.cpp), under state_lock unless said.
//
// A record is in at most one place: its slot (plugin.streaming,
// plugin.watchdog), the list of ended threads, or the hands of one caller
// who joins it and frees it.

// A record whose thread is still running and is the caller.
bool is_own(const plugin_thread* t);
// Into the ended threads, for a later call (or the unload) to join.
void push_ended(plugin_thread* t);
// Asks the watchdog to end and hands its record to the caller, who joins
// it; null without one. A retired watchdog never makes its status call 108.
plugin_thread* take_watchdog();
// Asks the watchdog to end; whoever closes next waits for it.
void retire_watchdog();
// Takes t out of the ended threads; false when another thread has already
// taken it to join.
bool take_from_ended(const plugin_thread* t);
// Ended threads that are past every callback and every lock, so that joining
// them costs nothing and waits for nobody.
plugin_thread* take_finished();
// Every ended thread but the caller's own, which stays for a later joiner.
plugin_thread* take_all_ended();
// The watchdog a CloseHW from inside its status call 108 runs on: let go
// where threads keep their module loaded, else left for the unload.
void release_own_watchdog();
// A new thread in an empty slot; the slot stays empty when none starts.
void start_plugin_thread(plugin_thread*& slot, os::thread_fn fn);
// Joins and frees the threads of a list taken from the state, with no lock
// held.
void join_threads(plugin_thread* list);
// Ends streaming_thread and waits for it, with lifecycle_lock held and
// without state_lock: the callback it may be in can call any export.
void stop_streaming_thread();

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
// The threads (streaming_thread.cpp, watchdog_thread.cpp).

void streaming_thread(void* raw);
void watchdog_thread(void* raw);

// Whether the caller is the streaming_thread that is in its loop: an export
// called from its block callback.
bool on_streaming_thread();
// The lifecycle exports on streaming_thread, from a block callback: none of
// them waits for the thread it runs on. Each takes state_lock.
std::int64_t restart_in_place(std::int64_t lo_hz, bool& lo_moved);
void stop_from_callback(bool close);

}  // namespace extio
