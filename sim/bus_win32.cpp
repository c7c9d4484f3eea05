// The bus's locks on Windows: a named event per bridge, which exists while a
// process holds it open. The system closes a process's handles when it ends.
#include <string>

#include "sim/bus.h"

// Declared here rather than through <windows.h>: HANDLE, BOOL, DWORD, LPCWSTR.
extern "C" {
__declspec(dllimport) void* __stdcall CreateEventW(void* attributes, int manual_reset,
                                                   int initial_state, const wchar_t* name);
__declspec(dllimport) void* __stdcall OpenEventW(unsigned long access, int inherit,
                                                 const wchar_t* name);
__declspec(dllimport) int __stdcall CloseHandle(void* object);
__declspec(dllimport) unsigned long __stdcall GetLastError();
}

namespace sim {

namespace {

constexpr unsigned long error_already_exists = 183;
constexpr unsigned long synchronize_access = 0x00100000;

// The bus name is a plain ASCII word, so widening it byte by byte is exact.
std::wstring event_name(const std::string& bus, std::uint32_t index) {
  const std::string name = "Local\\tavik-sim-" + bus + "-" + std::to_string(index);
  return std::wstring(name.begin(), name.end());
}

}  // namespace

bool bus_take(bus_lock& lock, const std::string& bus, std::uint32_t index) {
  if (lock.held) return true;
  void* const event = CreateEventW(nullptr, 1, 0, event_name(bus, index).c_str());
  if (event == nullptr) return false;
  if (GetLastError() == error_already_exists) {
    CloseHandle(event);
    return false;
  }
  lock.held = true;
  lock.token = reinterpret_cast<std::intptr_t>(event);
  return true;
}

void bus_give_back(bus_lock& lock) {
  if (!lock.held) return;
  CloseHandle(reinterpret_cast<void*>(lock.token));
  lock = {};
}

bool bus_held_elsewhere(const bus_lock& mine, const std::string& bus, std::uint32_t index) {
  if (mine.held) return false;
  void* const event = OpenEventW(synchronize_access, 0, event_name(bus, index).c_str());
  if (event == nullptr) return false;
  CloseHandle(event);
  return true;
}

}  // namespace sim
