// The 30 exports an ExtIO host calls, and on Windows the three of the window. Each checks its
// arguments, takes the plug-in lock its helper needs, and hands on to one helper; status calls are
// made once the lock is released.
#include "extio/plugin.h"
#ifdef _WIN32
#include "extio/window.h"
#endif

using namespace extio;

#if defined(_WIN32)
#define EXTIO_EXPORT
#else
#define EXTIO_EXPORT __attribute__((visibility("default")))
#endif

namespace {

// A helper of controls.cpp under the state lock.
template <typename Fn>
auto locked(Fn&& fn) {
  // Held until fn's result has been computed, so a helper's checks of the device and its later use
  // of the handle see no close in between. The helper must make no status call: the host may call
  // back into an export that takes this same lock.
  lock_scope hold(plugin.state_lock);
  return fn();
}

// Shared by both SetHWLO forms. The clamp is noted in lo_moved under the lock and reported after
// it, since the host may read the LO back from inside the callback.
std::int64_t tune(std::int64_t lo_hz) {
  bool lo_moved = false;
  std::int64_t result = locked([&] { return set_hw_lo64(lo_hz, lo_moved); });
  if (lo_moved) status_call(EXTIO_STATUS_LO_CHANGED);
  return result;
}

// Goes through unsigned types to keep the low half: 6,000,000,000 becomes 1,705,032,704, while a
// failed start's -1 stays -1.
std::int32_t low_32_bits(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// The calls that open the plug-in after a CloseHW, which made it drop its window.
void reopen_window() {
#ifdef _WIN32
  allow_window();
#endif
}

}  // namespace

extern "C" {

EXTIO_EXPORT bool EXTIO_CALL InitHW(char* name, char* model, int32_t* hw_type) {
  reopen_window();
  return init_hw(name, model, hw_type);
}

EXTIO_EXPORT bool EXTIO_CALL OpenHW(void) {
  // The host reads the attenuator back, and learns the order of each
  // sample's halves: Q first is said; blocks swapped to I first need no word.
  status_call(EXTIO_STATUS_ATT_CHANGED);
  if (!plugin.i_first.load()) status_call(EXTIO_STATUS_Q_FIRST);
  return plugin.device_open.load();
}

EXTIO_EXPORT int64_t EXTIO_CALL StartHW64(int64_t lo_hz) {
  reopen_window();
  return start_hw64(lo_hz);
}

EXTIO_EXPORT int32_t EXTIO_CALL StartHW(extio_long lo_hz) {
  reopen_window();
  return low_32_bits(start_hw64(lo_hz));
}

EXTIO_EXPORT void EXTIO_CALL StopHW(void) { stop_hw(); }

// From a block callback this only marks the close, which streaming_thread carries out once the
// callback returns; elsewhere it waits for that thread.
EXTIO_EXPORT void EXTIO_CALL CloseHW(void) { close_hw(); }

EXTIO_EXPORT void EXTIO_CALL SetCallback(extio_callback callback) {
  // Loaded afresh for each block; with null, blocks are still read but dropped.
  plugin.host_callback.store(callback);
}

EXTIO_EXPORT int32_t EXTIO_CALL GetStatus(void) { return 0; }

EXTIO_EXPORT void EXTIO_CALL VersionInfo(int32_t, int32_t, int32_t) {}

EXTIO_EXPORT int64_t EXTIO_CALL SetHWLO64(int64_t lo_hz) { return tune(lo_hz); }

EXTIO_EXPORT int32_t EXTIO_CALL SetHWLO(extio_long lo_hz) { return low_32_bits(tune(lo_hz)); }

// A 32-bit long takes the low 32 bits; a 64-bit one the whole LO.
EXTIO_EXPORT extio_long EXTIO_CALL GetHWLO(void) {
  return static_cast<extio_long>(plugin.lo_frequency.load());
}

// The LO after clamping but before the ppm correction, which goes to the device alone.
EXTIO_EXPORT int64_t EXTIO_CALL GetHWLO64(void) { return plugin.lo_frequency.load(); }

EXTIO_EXPORT extio_long EXTIO_CALL GetHWSR(void) {
  return static_cast<extio_long>(plugin.sample_rate_hz.load());
}

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetSrates(int32_t index, double* rate) {
  return locked([&] { return get_sample_rate(index, rate); });
}

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetActualSrateIdx(void) {
  return plugin.sample_rate_index.load();
}

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoSetSrate(int32_t index) {
  return locked([&] { return set_sample_rate(index); });
}

EXTIO_EXPORT extio_long EXTIO_CALL ExtIoGetBandwidth(int32_t index) {
  return locked([&] { return get_bandwidth(index); });
}

EXTIO_EXPORT int32_t EXTIO_CALL GetAttenuators(int32_t index, float* db) {
  return locked([&] { return get_attenuator(index, db); });
}

EXTIO_EXPORT int32_t EXTIO_CALL GetActualAttIdx(void) { return plugin.att_index.load(); }

// Repeating the index applied last returns 0 without reaching the device; closing the device
// clears that memory.
EXTIO_EXPORT int32_t EXTIO_CALL SetAttenuator(int32_t index) {
  return locked([&] { return set_attenuator(index); });
}

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetMGCs(int32_t index, float* db) {
  return locked([&] { return get_mgc(index, db); });
}

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetActualMgcIdx(void) { return plugin.mgc_index.load(); }

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoSetMGC(int32_t index) {
  return locked([&] { return set_mgc(index); });
}

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetAGCs(int32_t index, char* text) {
  // Needs no lock, as it reads no plug-in state; text must hold 4 bytes.
  return get_agc(index, text);
}

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetActualAGCidx(void) { return -1; }

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoSetAGC(int32_t) { return EXTIO_REFUSED; }

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoShowMGC(int32_t agc_index) { return agc_index == 0 ? 1 : 0; }

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetSetting(int32_t index, char* description, char* value) {
  return get_setting(index, description, value);
}

EXTIO_EXPORT void EXTIO_CALL ExtIoSetSetting(int32_t index, const char* value) {
  // Stays false unless the setting moves the LO, so other settings cause no status call.
  bool lo_moved = false;
  set_setting(index, value, lo_moved);
  if (lo_moved) status_call(EXTIO_STATUS_LO_CHANGED);
}

#ifdef _WIN32
// The plug-in's window; none waits for the window's thread.
EXTIO_EXPORT void EXTIO_CALL ShowGUI(void) { show_window(); }

EXTIO_EXPORT void EXTIO_CALL HideGUI(void) { hide_window(); }

EXTIO_EXPORT void EXTIO_CALL SwitchGUI(void) { switch_window(); }
#endif

}  // extern "C"
