// watchdog_thread: polls the device's status and, after a fault, closes the
// device as CloseHW would and asks the host to stop (status call 108).
#include "extio/lifecycle.h"

namespace extio {

namespace {

// One period, slept in slices so that CloseHW is not kept waiting; false
// once the thread is asked to end.
bool wait_period(const plugin_thread* self) {
  for (std::uint32_t slept = 0; slept < watchdog_period_ms && !self->worker.stop.load();
       slept += stop_poll_ms)
    os::sleep_ms(stop_poll_ms);
  return !self->worker.stop.load();
}

// With lifecycle_lock held.
bool device_failed(const plugin_thread* self) {
  lock_scope hold(plugin.state_lock);
  sdr_handle* h = plugin.handle.load();
  return !self->worker.stop.load() && plugin.device_open.load() && h != nullptr &&
         plugin.api.load()->get_status(h) != SDR_STATUS_OK;
}

// Under state_lock.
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

// The status call 108, the thread's last step. The host may stop, close or
// start again from inside it. After a CloseHW there the host may unload the
// plug-in at any moment: where the thread was let go it only returns,
// touching nothing of the plug-in; elsewhere the unload waits for it to end.
void ask_host_to_stop(plugin_thread* self) {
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
}

}  // namespace

void watchdog_thread(void* raw) {
  auto* self = static_cast<plugin_thread*>(raw);
  self->id.store(os::current_thread_id());
  while (wait_period(self)) {
    // Nobody waits for a watchdog while holding this lock, so it may wait
    // for it here; its turn comes between the host's calls.
    plugin.lifecycle_lock.lock();
    if (!device_failed(self)) {
      plugin.lifecycle_lock.unlock();
      continue;
    }
    const bool ask_to_stop = close_after_fault(self);
    plugin.lifecycle_lock.unlock();
    if (ask_to_stop) return ask_host_to_stop(self);
    break;
  }
  lock_scope hold(plugin.state_lock);
  leave_watchdog_slot(self);
  self->worker.running.store(false);
}

}  // namespace extio
