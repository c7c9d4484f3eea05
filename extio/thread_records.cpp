// The records of the plug-in's threads and their ends: the slots and the list
// of ended threads, starting, stopping, joining and letting go, and the join
// that a dlclose makes where threads do not keep their module loaded.
#include <new>

#include "extio/lifecycle.h"

namespace extio {

bool is_own(const plugin_thread* t) {
  return t->worker.running.load() && t->id.load() == os::current_thread_id();
}

void push_ended(plugin_thread* t) {
  t->next = plugin.ended;
  plugin.ended = t;
}

plugin_thread* take_watchdog() {
  plugin_thread* w = plugin.watchdog;
  if (w == nullptr) return nullptr;
  w->worker.stop.store(true);
  plugin.watchdog = nullptr;
  return w;
}

void retire_watchdog() {
  if (plugin_thread* w = take_watchdog()) push_ended(w);
}

bool take_from_ended(const plugin_thread* t) {
  for (plugin_thread** at = &plugin.ended; *at != nullptr; at = &(*at)->next) {
    if (*at != t) continue;
    *at = t->next;
    return true;
  }
  return false;
}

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

void join_threads(plugin_thread* list) {
  while (list != nullptr) {
    plugin_thread* next = list->next;
    os::join_worker(list->worker, stop_poll_ms);
    delete list;
    list = next;
  }
}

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

namespace {

// How long the unload waits for a thread still in the host's callback.
constexpr std::uint32_t unload_wait_ms = 2000;

// The one code of the plug-in that runs at an unload, and only where threads
// do not keep their module loaded (not on Windows). A host may unload the
// plug-in as soon as a CloseHW returns, also one called from inside its
// callback: on the streaming_thread whose callback called it, or in the
// watchdog's status call 108. That thread cannot join itself and no call is
// left to join it, so it is still in the plug-in's code, or about to return
// into it, when dlclose would unmap that code under it. The unload (and the
// program's exit) therefore ends and joins every plug-in thread that no call
// is left to join: none is still in the plug-in's code when it goes. A
// thread still in the host's callback after unload_wait_ms is left as it is.
// A destructor function, not a static object's destructor, so that loading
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

}  // namespace extio
