// Operating-system services used by the whole project: worker threads with a
// chosen stack size, unnamed mutexes, millisecond sleeps and run-time loading
// of shared libraries. os_win32.cpp and os_posix.cpp implement it; no other
// file includes the system headers behind it. Every function may be called
// from any thread; none keeps process-wide state, so nothing here needs
// setting up or tearing down, and a library that uses it can be unloaded
// once its threads are joined. Null arguments are the caller's error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace os {

using thread_fn = void (*)(void* arg);

struct thread;

// Starts a thread running fn(arg) with a stack of stack_bytes (a reservation
// on Windows; a build may raise it to a floor, TAVIK_MIN_THREAD_STACK). The
// handle it returns goes to thread_join or thread_detach exactly once; null
// when no thread started. Threads are joined, except one that was told from
// its own code that nobody will ever wait for it.
// On Windows the thread holds a reference to the module that fn is in until
// its last instruction, so a host that unloads a library whose threads still
// run leaves the code in place for them instead of pulling it away.
thread* thread_start(thread_fn fn, void* arg, std::size_t stack_bytes);
#ifdef _WIN32
inline constexpr bool threads_hold_their_module = true;
#else
inline constexpr bool threads_hold_their_module = false;
#endif
// Waits until the thread has ended, down to its last instruction, then
// releases the handle. Never called on the thread itself.
void thread_join(thread* t);
// Releases the handle without waiting: the system frees the thread once it
// ends. Also on the thread itself.
void thread_detach(thread* t);

// The calling thread's identity: never 0, and unique among the threads that
// are alive.
std::uint64_t current_thread_id();

struct mutex;

// An unnamed mutex of the process, created released; locking and unlocking
// it uncontended costs no system call. Returns null when none can be
// created. A thread that holds it must not lock it again (it would deadlock).
mutex* mutex_create();
// Waits without a time limit until the calling thread holds the mutex.
void mutex_lock(mutex* m);
// Only by the thread that holds it.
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

// Sleeps at least ms milliseconds (a signal does not cut it short); 0 gives
// up the rest of the time slice.
void sleep_ms(std::uint32_t ms);
// Gives a device ms milliseconds to settle, as sleep_ms does. A fuzzing build
// returns at once: it drives only the emulated bridge, which needs no time,
// and every such pause would cost the fuzzer its runs.
inline void device_pause_ms(std::uint32_t ms) {
#ifdef TAVIK_NO_DEVICE_PAUSES
  static_cast<void>(ms);
#else
  sleep_ms(ms);
#endif
}

// A worker thread and its two flags: the thread runs until it sees `stop`,
// then clears `running` as its last step. The owner serialises starts and
// stops of one worker.
struct worker {
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  thread* handle = nullptr;  // until the stopper has joined it
};

// Starts the worker: its running flag is set (and its stop flag cleared)
// before the thread is created, and cleared again when none could be. A
// thread of an earlier start that ended on its own is joined first. Returns
// whether the thread started.
inline bool start_worker(worker& w, thread_fn fn, void* arg, std::size_t stack_bytes) {
  if (w.handle != nullptr) thread_join(w.handle);
  w.stop.store(false);
  w.running.store(true);
  w.handle = thread_start(fn, arg, stack_bytes);
  if (w.handle != nullptr) return true;
  w.running.store(false);
  return false;
}

// Waits, without a time limit, until the thread has cleared its running flag
// (sleeping poll_ms between tests), then joins it: once this returns, none of
// the worker's code runs any more.
inline void join_worker(worker& w, std::uint32_t poll_ms) {
  while (w.running.load()) sleep_ms(poll_ms);
  if (w.handle != nullptr) thread_join(w.handle);
  w.handle = nullptr;
}

// For a worker that can be waited for by nobody (it is the caller, and no
// later call will come): the thread is released to end on its own.
inline void detach_worker(worker& w) {
  if (w.handle != nullptr) thread_detach(w.handle);
  w.handle = nullptr;
}

// The stop protocol: sets the stop flag of a running worker, then waits for
// it as join_worker does. Returns at once when no thread was started.
inline void stop_worker(worker& w, std::uint32_t poll_ms) {
  if (w.running.load()) w.stop.store(true);
  join_worker(w, poll_ms);
}

struct library;

// Loads a shared library by path, its symbols resolved now and kept out of
// the global namespace (dlopen's RTLD_NOW | RTLD_LOCAL); null when it cannot
// be loaded. On Windows the path is UTF-8 (and loaded with the wide call),
// so that any folder name works.
// Loads of one path are counted: each needs its own library_close.
library* library_load(const char* path);
// Loads a shared library by file name from the folder of the module this
// code is linked into (the library or program that calls it), whatever the
// folder's length, the libraries it imports searched in that folder first.
// Null when it cannot be loaded from there: never one of that name found
// elsewhere. On POSIX systems, where a library finds its own dependencies,
// the same as library_load.
library* library_load_beside_self(const char* file_name);
// Address of an exported symbol, or null.
void* library_symbol(library* lib, const char* name);
// The file a loaded library was mapped from, UTF-8 (the full path where the
// system searched for it), into out with its 0; "" and false when it cannot
// be told or does not fit in size bytes.
bool library_file(library* lib, char* out, std::size_t size);
// Drops one load; the code may be unmapped, so no thread may still run in it.
void library_close(library* lib);
// The system's text for the last failed load or lookup of this thread (on
// Windows its error number, with a few words for a missing file and for a
// DLL of the other width). The text stays as it is for the next 15 calls, of
// any thread.
const char* library_error();
// Whether error, a text library_error gave for a failed load of file_name,
// says that no such file was found (rather than that the one found, or a
// library it needs, could not be used).
bool library_not_found(const char* error, const char* file_name);

}  // namespace os
