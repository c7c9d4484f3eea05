// Bridges shared with other processes. FTDI's driver lets one process at a
// time open a bridge, and two programs load two copies of the emulator; the
// copies that name the same bus keep one lock per bridge that the system
// holds for the process. It is taken by FT_Create, given back by FT_Close,
// an unplug or sim_reset, and dropped by the system when the process ends,
// however it ends, so a crashed program never leaves a bridge taken.
//
// POSIX: a write lock (fcntl) on byte 0 of <dir>/<bus>-<index>.lock, where
// <dir> is $XDG_RUNTIME_DIR/tavik-sim or else /tmp/tavik-sim-<uid>, made
// 0700 and refused unless it is this user's own directory and no one
// else's; the holder removes the file when it gives the bridge back. Windows: a named event
// Local\tavik-sim-<bus>-<index>, whose name exists while a process has it open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

inline constexpr std::size_t bus_name_longest = 32;

// A plain word of letters, digits, '-' and '_', so that the name can only
// ever name the bus's own files.
inline bool bus_name_valid(std::string_view name) {
  if (name.empty() || name.size() > bus_name_longest) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// This process's hold on one bridge of the bus: the lock file's descriptor
// and path, or the named object's handle.
struct bus_lock {
  bool held = false;
  std::intptr_t token = 0;
  std::string path;
};

// Takes bridge `index` of `bus` for this process; false when another
// process holds it or the lock cannot be made.
bool bus_take(bus_lock& lock, const std::string& bus, std::uint32_t index);
void bus_give_back(bus_lock& lock);
// Whether another process holds bridge `index` of `bus`; never while `mine`
// holds it (a POSIX lock goes when any descriptor of its file is closed, so
// a look through a second one would give it away).
bool bus_held_elsewhere(const bus_lock& mine, const std::string& bus, std::uint32_t index);

}  // namespace sim
