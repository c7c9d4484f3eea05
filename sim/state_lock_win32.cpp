/*
 * Passes each lock and condition operation straight to the Windows slim lock and condition
 * variable calls, working on the single pointer each object holds. Both waits give up the caller's
 * lock while asleep and hold it again on return.
 */
#include "sim/state_lock.h"

// Declared here rather than through <windows.h>: SRWLOCK and
// CONDITION_VARIABLE are each one pointer, zero when initialised.
extern "C" {
__declspec(dllimport) void __stdcall AcquireSRWLockExclusive(void** lock);
__declspec(dllimport) void __stdcall ReleaseSRWLockExclusive(void** lock);
__declspec(dllimport) unsigned char __stdcall TryAcquireSRWLockExclusive(void** lock);
__declspec(dllimport) int __stdcall SleepConditionVariableSRW(void** condition, void** lock,
                                                              unsigned long ms,
                                                              unsigned long flags);
__declspec(dllimport) void __stdcall WakeAllConditionVariable(void** condition);
}

namespace sim {

namespace {

// The system's value for no timeout, so a timed wait must not pass it.
constexpr unsigned long wait_forever = 0xFFFFFFFFul;

}  // namespace

void state_lock::lock() { AcquireSRWLockExclusive(&native_); }

void state_lock::unlock() { ReleaseSRWLockExclusive(&native_); }

bool state_lock::try_lock() { return TryAcquireSRWLockExclusive(&native_) != 0; }

void state_changed::wait(std::unique_lock<state_lock>& held) {
  // The caller must own the lock through held; the result goes unread because callers test their
  // condition again.
  SleepConditionVariableSRW(&native_, &held.mutex()->native_, wait_forever, 0);
}

void state_changed::wait_until(std::unique_lock<state_lock>& held,
                               std::chrono::steady_clock::time_point until) {
  const auto left = until - std::chrono::steady_clock::now();
  // A deadline already reached returns without releasing the lock.
  if (left <= left.zero()) return;
  // Rounded up, so that a wait never ends before its deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // A long wait is cut to 4294967294 ms, about 49 days; a plain cast would turn 4294967296 ms into
  // 0. The early return is harmless, as wait_for loops until its deadline.
  const unsigned long bounded = ms >= static_cast<long long>(wait_forever)
                                    ? wait_forever - 1
                                    : static_cast<unsigned long>(ms);
  SleepConditionVariableSRW(&native_, &held.mutex()->native_, bounded, 0);
}

void state_changed::notify_all() { WakeAllConditionVariable(&native_); }

}  // namespace sim
