// The emulator's lock, and the condition its waits sleep on. On Windows they
// are the system's slim lock and condition variable: the C++ library's, on
// winpthreads, keep a TLS slot and two handles of the host's process at every
// load of the emulator, which a host that loads and unloads it again and
// again runs out of. Elsewhere they are the C++ library's.
#pragma once

#include <chrono>
#include <mutex>

#if !defined(_WIN32)
#include <condition_variable>
#endif

namespace sim {

#if defined(_WIN32)

class state_lock {
public:
  void lock();
  void unlock();
  bool try_lock();

private:
  friend class state_changed;
  void* native_ = nullptr;  // an SRWLOCK, unlocked while null
};

class state_changed {
public:
  // Either may also return early, as the C++ library's may; callers test
  // what they wait for again.
  void wait(std::unique_lock<state_lock>& held);
  void wait_until(std::unique_lock<state_lock>& held, std::chrono::steady_clock::time_point until);
  template <typename Rep, typename Period, typename Done>
  bool wait_for(std::unique_lock<state_lock>& held, std::chrono::duration<Rep, Period> timeout,
                Done done) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      wait_until(held, until);
    }
    return true;
  }
  void notify_all();

private:
  void* native_ = nullptr;  // a CONDITION_VARIABLE, with no waiter while null
};

#else

using state_lock = std::mutex;
using state_changed = std::condition_variable;

#endif

}  // namespace sim
