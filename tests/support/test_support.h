// Helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Runs fn with standard output captured and returns every byte it printed.
template <typename Fn>
std::string captured_stdout(Fn&& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

// Waits for a condition with a generous deadline, polling; never a fixed sleep.
template <typename Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs fn on a thread of its own and waits for it with a generous deadline.
// A call that never returns (a deadlock) ends the test program at once: its
// thread holds what the rest of the program would wait for.
template <typename Fn>
void returns_within_deadline(const char* what, Fn&& fn,
                             std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done.store(true);
  });
  if (!eventually([&] { return done.load(); }, deadline)) {
    std::fprintf(stderr, "%s did not return: a deadlock\n", what);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  t.join();
}

// Sets an environment variable of this process, or with a null value removes it.
inline void set_environment(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value != nullptr ? value : "");
#else
  if (value != nullptr)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

}  // namespace test_support
