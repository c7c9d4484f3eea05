// Operating-system services used by the whole project: worker threads with a
// chosen stack size, unnamed mutexes, millisecond sleeps and run-time loading
// of shared libraries. os_win32.cpp and os_posix.cpp implement it; no other
// file includes the system headers behind it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace os {

using thread_fn = void (*)(void* arg);

// Starts a detached thread running fn(arg) with a stack of stack_bytes (a
// reservation on Windows). Threads are never joined: their owners learn of
// their end through flags of their own. Returns false if no thread started.
bool thread_start(thread_fn fn, void* arg, std::size_t stack_bytes);

struct mutex;

// An unnamed mutex, created released. Returns null when none can be created.
mutex* mutex_create();
// Waits without a time limit until the calling thread holds the mutex.
void mutex_lock(mutex* m);
void mutex_unlock(mutex* m);
// Releases the mutex itself; it must not be held or used afterwards.
void mutex_close(mutex* m);

// Holds a mutex for the life of a scope.
class mutex_guard {
public:
  explicit mutex_guard(mutex* m) : m_(m) { mutex_lock(m_); }
  ~mutex_guard() { mutex_unlock(m_); }
  mutex_guard(const mutex_guard&) = delete;
  mutex_guard& operator=(const mutex_guard&) = delete;

private:
  mutex* m_;
};

void sleep_ms(std::uint32_t ms);

// The start of a worker thread that is stopped by the protocol below: its
// running flag is set before the thread is created, and cleared again when
// none could be. Returns whether the thread started.
inline bool start_worker(thread_fn fn, void* arg, std::size_t stack_bytes,
                         std::atomic<bool>& running) {
  running.store(true);
  if (thread_start(fn, arg, stack_bytes)) return true;
  running.store(false);
  return false;
}

// The stop protocol of a worker thread: sets its stop flag, then sleeps
// poll_ms and tests its running flag until the thread has cleared it. There
// is no time limit. Returns at once when the thread is not running.
inline void stop_thread(std::atomic<bool>& stop, const std::atomic<bool>& running,
                        std::uint32_t poll_ms) {
  if (!running.load()) return;
  stop.store(true);
  while (running.load()) sleep_ms(poll_ms);
}

struct library;

// Loads a shared library by path; null when it cannot be loaded.
library* library_load(const char* path);
// Address of an exported symbol, or null.
void* library_symbol(library* lib, const char* name);
void library_close(library* lib);
// The system's text for the last failed load or lookup of this thread.
const char* library_error();

}  // namespace os
