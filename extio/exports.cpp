// The 30 exports an ExtIO host calls. Each checks its arguments, takes the
// plug-in lock when it reaches the device, and hands on to one helper.
#include "extio/plugin.h"

using namespace extio;

#if defined(_WIN32)
#define EXTIO_EXPORT
#else
#define EXTIO_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

EXTIO_EXPORT bool EXTIO_CALL InitHW(char* name, char* model, int32_t* hw_type) {
  plugin_lock hold;
  return init_hw(name, model, hw_type);
}

EXTIO_EXPORT bool EXTIO_CALL OpenHW(void) {
  status_call(EXTIO_STATUS_OPEN_FIRST);
  status_call(EXTIO_STATUS_OPEN_SECOND);
  return plugin.device_open.load();
}

EXTIO_EXPORT int64_t EXTIO_CALL StartHW64(int64_t lo_hz) {
  plugin_lock hold;
  return start_hw64(lo_hz);
}

EXTIO_EXPORT int32_t EXTIO_CALL StartHW(int32_t lo_hz) {
  plugin_lock hold;
  if (!ensure_device_open()) return -1;
  return static_cast<int32_t>(static_cast<uint32_t>(start_hw64(lo_hz)));
}

EXTIO_EXPORT void EXTIO_CALL StopHW(void) {
  plugin_lock hold;
  stop_hw();
}

EXTIO_EXPORT void EXTIO_CALL CloseHW(void) {
  stop_watchdog();  // before the lock: the watchdog may be waiting for it
  plugin_lock hold;
  stop_hw();
  close_device();
  release_block_buffer();
}

EXTIO_EXPORT void EXTIO_CALL SetCallback(extio_callback callback) {
  plugin.host_callback.store(callback);
}

EXTIO_EXPORT int32_t EXTIO_CALL GetStatus(void) { return 0; }

EXTIO_EXPORT void EXTIO_CALL VersionInfo(int32_t, int32_t, int32_t) {}

EXTIO_EXPORT int64_t EXTIO_CALL SetHWLO64(int64_t lo_hz) {
  plugin_lock hold;
  return set_hw_lo64(lo_hz);
}

EXTIO_EXPORT int32_t EXTIO_CALL SetHWLO(int32_t lo_hz) {
  plugin_lock hold;
  return static_cast<int32_t>(static_cast<uint64_t>(set_hw_lo64(lo_hz)));
}

EXTIO_EXPORT int32_t EXTIO_CALL GetHWLO(void) {
  return static_cast<int32_t>(static_cast<uint64_t>(plugin.lo_frequency));
}

EXTIO_EXPORT int64_t EXTIO_CALL GetHWLO64(void) { return plugin.lo_frequency; }

EXTIO_EXPORT int32_t EXTIO_CALL GetHWSR(void) { return static_cast<int32_t>(plugin.sample_rate_hz); }

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetSrates(int32_t index, double* rate) {
  plugin_lock hold;
  return get_sample_rate(index, rate);
}

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetActualSrateIdx(void) { return plugin.sample_rate_index; }

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoSetSrate(int32_t index) {
  plugin_lock hold;
  return set_sample_rate(index);
}

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetBandwidth(int32_t index) {
  plugin_lock hold;
  return get_bandwidth(index);
}

EXTIO_EXPORT int32_t EXTIO_CALL GetAttenuators(int32_t index, float* db) {
  plugin_lock hold;
  return get_attenuator(index, db);
}

EXTIO_EXPORT int32_t EXTIO_CALL GetActualAttIdx(void) { return plugin.att_index; }

EXTIO_EXPORT int32_t EXTIO_CALL SetAttenuator(int32_t index) {
  plugin_lock hold;
  return set_attenuator(index);
}

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetMGCs(int32_t index, float* db) {
  plugin_lock hold;
  return get_mgc(index, db);
}

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetActualMgcIdx(void) { return plugin.mgc_index; }

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoSetMGC(int32_t index) {
  plugin_lock hold;
  return set_mgc(index);
}

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetAGCs(int32_t index, char* text) {
  return get_agc(index, text);
}

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetActualAGCidx(void) { return -1; }

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoSetAGC(int32_t) { return 1; }

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoShowMGC(int32_t agc_index) { return agc_index == 0 ? 1 : 0; }

EXTIO_EXPORT int32_t EXTIO_CALL ExtIoGetSetting(int32_t index, char* description, char* value) {
  return get_setting(index, description, value);
}

EXTIO_EXPORT void EXTIO_CALL ExtIoSetSetting(int32_t index, const char* value) {
  set_setting(index, value);
}

}  // extern "C"
