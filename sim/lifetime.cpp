// The emulator's lifetime: made on first use, freed when the library is
// unloaded, so a host that loads and unloads it again and again (through the
// plug-in and tavik) does not grow. A library loaded anew starts from power-on.
//
// The emulator runs no threads of its own: every wait happens on a caller's
// thread inside a call, and a call in progress holds the state.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "sim/emulator.h"

namespace sim {

namespace {

// Calls in progress, and the flag the unload sets once it has taken the state
// away. The unload sets it only while it reads zero calls, so a call counted
// before it keeps the state; a call counted after it sees the flag and never
// touches the state.
constexpr std::uint32_t unloaded = 0x8000'0000u;
constinit std::atomic<std::uint32_t> uses{0};
constinit std::atomic<emulator*> state{nullptr};
// For calls that come after the unload, from a broken host or from a thread
// still at work while the process exits: a power-on emulator of their own,
// never freed, as the code they run is about to go.
constinit std::atomic<emulator*> late_state{nullptr};

emulator* made_on_first_use(std::atomic<emulator*>& slot) {
  if (emulator* e = slot.load()) return e;
  std::unique_ptr<emulator> made = power_on();
  emulator* first = nullptr;
  if (slot.compare_exchange_strong(first, made.get())) return made.release();
  return first;  // another call made it meanwhile
}

void free_at_unload() {
  emulator* const e = state.load();
  // Nothing made; a call making it now keeps what it makes.
  if (e == nullptr) return;
  {
    // Held by a call in progress, which the count shows as well.
    std::unique_lock<state_lock> held(e->lock, std::try_to_lock);
    if (!held.owns_lock()) return;
    // A client still holds a device: a process exiting with its stream
    // running, whose reads go on until the end.
    if (!e->handles.empty()) return;
    std::uint32_t idle = 0;
    if (!uses.compare_exchange_strong(idle, unloaded)) return;
  }
  state.store(nullptr);
  delete e;
}

}  // namespace

emulator_use::emulator_use()
    : state_(made_on_first_use((uses.fetch_add(1) & unloaded) != 0 ? late_state : state)) {}

emulator_use::~emulator_use() { uses.fetch_sub(1); }

}  // namespace sim

#if defined(_WIN32)

namespace {
constexpr unsigned long dll_process_detach = 0;
}  // namespace

// libstdc++'s, linked into this DLL: frees the emergency pool that its
// exception run-time allocated when the DLL was loaded, and which nothing
// else gives back at an unload.
namespace __gnu_cxx {
void __freeres() noexcept;
}  // namespace __gnu_cxx

// Declared here rather than through <windows.h>: BOOL, HINSTANCE, DWORD, LPVOID.
extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* reserved);

extern "C" int __stdcall DllMain(void*, unsigned long reason, void* reserved) {
  // reserved is null for FreeLibrary. At process exit it is not, and the
  // other threads may have been ended holding the emulator's lock: leave all.
  if (reason == dll_process_detach && reserved == nullptr) {
    sim::free_at_unload();
    __gnu_cxx::__freeres();
  }
  return 1;
}

#else

// Runs at dlclose, and at exit, where the checks above leave a state in use.
[[gnu::destructor]] static void free_emulator_at_unload() { sim::free_at_unload(); }

#endif
