// pthread_once for everything linked into the emulated bridge's DLL (the C++
// run-time's guards, emulated TLS, and on x86 the unwinder, which registers
// the DLL's frames at every load): winpthreads' own gives the calling thread
// a record with a TLS slot and two handles of the host's process, which no
// unload gives back. The linker points the DLL's calls here (--wrap).
#include <atomic>

extern "C" {
// Declared here rather than through <windows.h>.
__declspec(dllimport) void __stdcall Sleep(unsigned long ms);

int __wrap_pthread_once(long* once, void (*init)());
}

namespace {

// The states of a pthread_once_t, which starts at 0.
constexpr long not_run = 0;
constexpr long running = 1;
constexpr long done = 2;

}  // namespace

extern "C" int __wrap_pthread_once(long* once, void (*init)()) {
  std::atomic_ref<long> state(*once);
  long expected = not_run;
  if (state.compare_exchange_strong(expected, running)) {
    init();
    state.store(done);
    return 0;
  }
  // Another thread runs it; the calls it guards are short.
  while (state.load() != done) Sleep(1);
  return 0;
}
