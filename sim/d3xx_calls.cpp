// The eleven D3XX calls, with the vendor's names and convention. Each checks
// its arguments, takes the emulator's lock and calls one helper.
#include <cstdio>
#include <cstring>

#include "sim/emulator.h"

// On Windows a module-definition file per width names the exports.
#if defined(_WIN32)
#define D3XX_EXPORT
#else
#define D3XX_EXPORT __attribute__((visibility("default")))
#endif

namespace {

using sim::emulator;

// The record behind a handle for a call on it; the status is FT_OK or what the call returns.
FT_STATUS live_handle(emulator& e, FT_HANDLE value, std::shared_ptr<sim::handle>* out) {
  *out = sim::find_handle(e, value);
  if (*out == nullptr) return FT_INVALID_HANDLE;
  if ((*out)->unplugged) return FT_IO_ERROR;
  return FT_OK;
}

}  // namespace

extern "C" {

D3XX_EXPORT FT_STATUS FT_API FT_Create(void* pvArg, DWORD dwFlags, FT_HANDLE* pftHandle) {
  emulator& e = sim::the_emulator();
  std::lock_guard<std::mutex> held(e.lock);
  ++e.calls.create;
  if (pftHandle == nullptr) return FT_INVALID_PARAMETER;
  *pftHandle = nullptr;
  if (dwFlags != FT_OPEN_BY_INDEX) return FT_INVALID_PARAMETER;
  return sim::create_handle(e, reinterpret_cast<std::uintptr_t>(pvArg), pftHandle);
}

D3XX_EXPORT FT_STATUS FT_API FT_Close(FT_HANDLE ftHandle) {
  emulator& e = sim::the_emulator();
  std::lock_guard<std::mutex> held(e.lock);
  ++e.calls.close;
  std::shared_ptr<sim::handle> h;
  const FT_STATUS status = live_handle(e, ftHandle, &h);
  // A handle of an unplugged device is released all the same.
  if (h != nullptr) sim::close_handle(e, h);
  return status;
}

D3XX_EXPORT FT_STATUS FT_API FT_CreateDeviceInfoList(DWORD* lpdwNumDevs) {
  emulator& e = sim::the_emulator();
  std::lock_guard<std::mutex> held(e.lock);
  ++e.calls.device_count;
  if (lpdwNumDevs == nullptr) return FT_INVALID_PARAMETER;
  if (e.fail.device_count > 0) {
    --e.fail.device_count;
    return FT_IO_ERROR;
  }
  e.listed = e.attached;
  *lpdwNumDevs = e.listed;
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* ptDest,
                                                  DWORD* lpdwNumDevs) {
  emulator& e = sim::the_emulator();
  std::lock_guard<std::mutex> held(e.lock);
  ++e.calls.device_list;
  if (lpdwNumDevs == nullptr) return FT_INVALID_PARAMETER;
  // The list is the one FT_CreateDeviceInfoList counted; an empty one needs no array.
  if (ptDest == nullptr && std::min(e.listed, e.attached) > 0) return FT_INVALID_PARAMETER;
  if (e.fail.device_list) return FT_IO_ERROR;
  *lpdwNumDevs = sim::fill_device_list(e, ptDest);
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_GetDriverVersion(FT_HANDLE ftHandle, DWORD* lpdwVersion) {
  emulator& e = sim::the_emulator();
  std::lock_guard<std::mutex> held(e.lock);
  if (ftHandle != nullptr) {
    std::shared_ptr<sim::handle> h;
    if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  }
  if (lpdwVersion == nullptr) return FT_INVALID_PARAMETER;
  *lpdwVersion = e.driver_version;
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_GetLibraryVersion(DWORD* lpdwVersion) {
  emulator& e = sim::the_emulator();
  std::lock_guard<std::mutex> held(e.lock);
  if (lpdwVersion == nullptr) return FT_INVALID_PARAMETER;
  *lpdwVersion = e.library_version;
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_GetChipConfiguration(FT_HANDLE ftHandle, void* pvConfiguration) {
  emulator& e = sim::the_emulator();
  std::lock_guard<std::mutex> held(e.lock);
  ++e.calls.config_get;
  std::shared_ptr<sim::handle> h;
  if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  if (pvConfiguration == nullptr) return FT_INVALID_PARAMETER;
  if (e.fail.config_read) return FT_IO_ERROR;
  std::memcpy(pvConfiguration, e.devices[h->device_index].chip_config.data(), SIM_CONFIG_SIZE);
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_SetChipConfiguration(FT_HANDLE ftHandle, void* pvConfiguration) {
  emulator& e = sim::the_emulator();
  std::lock_guard<std::mutex> held(e.lock);
  ++e.calls.config_set;
  std::shared_ptr<sim::handle> h;
  if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  if (pvConfiguration == nullptr) return FT_INVALID_PARAMETER;
  if (e.fail.config_write) return FT_IO_ERROR;
  sim::device& d = e.devices[h->device_index];
  std::memcpy(d.chip_config.data(), pvConfiguration, SIM_CONFIG_SIZE);
  ++d.config_writes;
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_WritePipe(FT_HANDLE ftHandle, UCHAR ucPipeID, UCHAR* pucBuffer,
                                          ULONG ulBufferLength, ULONG* pulBytesTransferred,
                                          void* pOverlapped) {
  emulator& e = sim::the_emulator();
  std::lock_guard<std::mutex> held(e.lock);
  ++e.calls.write_pipe;
  std::shared_ptr<sim::handle> h;
  if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  // Only synchronous transfers are emulated.
  if (ucPipeID != sim::command_pipe || pucBuffer == nullptr || pulBytesTransferred == nullptr ||
      pOverlapped != nullptr)
    return FT_INVALID_PARAMETER;
  return sim::write_command_pipe(e, pucBuffer, ulBufferLength, pulBytesTransferred);
}

D3XX_EXPORT FT_STATUS FT_API FT_ReadPipe(FT_HANDLE ftHandle, UCHAR ucPipeID, UCHAR* pucBuffer,
                                         ULONG ulBufferLength, ULONG* pulBytesTransferred,
                                         void* pOverlapped) {
  emulator& e = sim::the_emulator();
  std::unique_lock<std::mutex> held(e.lock);
  if (ucPipeID == sim::reply_pipe) ++e.calls.read_reply_pipe;
  if (ucPipeID == sim::stream_pipe) ++e.calls.read_stream_pipe;
  std::shared_ptr<sim::handle> h;
  if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  if (pucBuffer == nullptr || pulBytesTransferred == nullptr || pOverlapped != nullptr)
    return FT_INVALID_PARAMETER;
  if (ucPipeID == sim::reply_pipe)
    return sim::read_reply_pipe(e, held, h, pucBuffer, ulBufferLength, pulBytesTransferred);
  if (ucPipeID == sim::stream_pipe)
    return sim::read_stream_pipe(e, held, h, pucBuffer, ulBufferLength, pulBytesTransferred);
  return FT_INVALID_PARAMETER;
}

D3XX_EXPORT FT_STATUS FT_API FT_AbortPipe(FT_HANDLE ftHandle, UCHAR ucPipeID) {
  emulator& e = sim::the_emulator();
  std::lock_guard<std::mutex> held(e.lock);
  if (e.trace) std::printf("sim: FT_AbortPipe 0x%02x\n", static_cast<unsigned>(ucPipeID));
  const int pipe = sim::pipe_index(ucPipeID);
  std::uint32_t* const counts[] = {&e.calls.abort_command_pipe, &e.calls.abort_reply_pipe,
                                   &e.calls.abort_stream_pipe};
  if (pipe >= 0) ++*counts[pipe];
  std::shared_ptr<sim::handle> h;
  if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  if (pipe < 0) return FT_INVALID_PARAMETER;
  ++h->aborts[static_cast<std::size_t>(pipe)];
  e.changed.notify_all();
  return FT_OK;
}

}  // extern "C"
