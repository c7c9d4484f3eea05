// The D3XX calls, with the vendor's names and convention. Each checks
// its arguments, takes the emulator's lock and calls one helper. The pipe
// calls take the platform's last argument: an overlapped pointer on Windows,
// a timeout on Linux.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "sim/emulator.h"

// On Windows a module-definition file per width names the exports.
#if defined(_WIN32)
#define D3XX_EXPORT
#else
// Marks each entry point for export, so the calls stay visible even in a library built with hidden
// symbols by default.
#define D3XX_EXPORT __attribute__((visibility("default")))
#endif

namespace {

using sim::emulator;
using sim::state_lock;

// The record behind a handle for a call on it; the status is FT_OK or what the call returns.
FT_STATUS live_handle(emulator& e, FT_HANDLE value, std::shared_ptr<sim::handle>* out) {
  *out = sim::find_handle(e, value);
  // A handle value is a key that the emulator looks up, not an address it follows. *out is null on
  // this path.
  if (*out == nullptr) return FT_INVALID_HANDLE;
  // *out stays set here although the call fails: FT_Close relies on that to release the record of
  // a handle whose device is gone.
  if ((*out)->unplugged) return FT_IO_ERROR;
  return FT_OK;
}

// Both platform forms of FT_WritePipe end here. A null call_timeout_ms means that the call brought
// no timeout of its own. The call count and the timeout note are taken before the handle is
// checked, so a write refused for a bad handle still shows up in them.
FT_STATUS write_pipe(FT_HANDLE ftHandle, UCHAR ucPipeID, UCHAR* pucBuffer, ULONG ulBufferLength,
                     ULONG* pulBytesTransferred, const std::uint32_t* call_timeout_ms) {
  // The hold is declared before the lock guard, so on return the lock is released first and the
  // hold dropped after it. The mutex lives inside the state that the hold keeps from being freed,
  // so the other order could unlock a mutex that is already gone. The other entry points follow
  // the same order.
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  ++e.calls.write_pipe;
  const int pipe = sim::pipe_index(ucPipeID);
  // A pipe the bridge lacks has index -1 and must not reach the per-pipe notes, which have entries
  // 0 to 2.
  if (call_timeout_ms != nullptr && pipe >= 0) sim::note_call_timeout(e, pipe, *call_timeout_ms);
  std::shared_ptr<sim::handle> h;
  if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  // The handle is judged before the arguments, so a bad handle with a null buffer gives
  // FT_INVALID_HANDLE. A length of 0 is not refused here but passed on.
  if (ucPipeID != sim::command_pipe || pucBuffer == nullptr || pulBytesTransferred == nullptr)
    return FT_INVALID_PARAMETER;
  // Writes never wait: the receiver takes every packet at once.
  return sim::write_command_pipe(e, sim::receiver_of(e, *h), pucBuffer, ulBufferLength,
                                 pulBytesTransferred);
}

// call_timeout_ms: the call's own timeout, or null for the pipe's.
FT_STATUS read_pipe(FT_HANDLE ftHandle, UCHAR ucPipeID, UCHAR* pucBuffer, ULONG ulBufferLength,
                    ULONG* pulBytesTransferred, const std::uint32_t* call_timeout_ms) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  // A unique_lock rather than a lock_guard, because the read helpers wait on it and may return
  // with it already released; its destructor unlocks only what it still owns.
  std::unique_lock<state_lock> held(e.lock);
  // Attempts are counted per pipe before any check. A read on any pipe other than these two is
  // counted under neither.
  if (ucPipeID == sim::reply_pipe) ++e.calls.read_reply_pipe;
  if (ucPipeID == sim::stream_pipe) ++e.calls.read_stream_pipe;
  const int pipe = sim::pipe_index(ucPipeID);
  if (call_timeout_ms != nullptr && pipe >= 0) sim::note_call_timeout(e, pipe, *call_timeout_ms);
  std::shared_ptr<sim::handle> h;
  if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  if (pucBuffer == nullptr || pulBytesTransferred == nullptr) return FT_INVALID_PARAMETER;
  // This can't be left to pipe_index: the command pipe has the valid index 0 but can't be read.
  // Past this line the index is 1 or 2, so wait_for_pipe is not given -1.
  if (ucPipeID != sim::reply_pipe && ucPipeID != sim::stream_pipe) return FT_INVALID_PARAMETER;
  // A timeout brought by the call replaces the pipe's for this one read. Zero differs between the
  // two: a call with 0 takes what is there at once, while an emulator default of 0 sets no limit.
  const sim::read_wait wait = call_timeout_ms != nullptr ? sim::wait_for_call(*call_timeout_ms)
                                                         : sim::wait_for_pipe(e, *h, pipe);
  if (ucPipeID == sim::reply_pipe)
    return sim::read_reply_pipe(e, held, h, wait, pucBuffer, ulBufferLength, pulBytesTransferred);
  return sim::read_stream_pipe(e, held, h, wait, pucBuffer, ulBufferLength, pulBytesTransferred);
}

// The request behind a record FT_InitializeOverlapped made, or null.
std::shared_ptr<sim::request> find_request(emulator& e, const FT_OVERLAPPED* ov) {
  if (ov == nullptr) return nullptr;
  // hEvent is used as a plain number, the key FT_InitializeOverlapped stored there, and is not
  // dereferenced. Keys start at 1, so a zeroed or released record finds nothing.
  auto it = e.requests.find(reinterpret_cast<std::uintptr_t>(ov->hEvent));
  return it == e.requests.end() ? nullptr : it->second;
}

// A queued read: FT_ReadPipe with a record on Windows, FT_ReadPipeAsync on Linux.
FT_STATUS queue_read(FT_HANDLE ftHandle, UCHAR ucPipeID, UCHAR* pucBuffer, ULONG ulBufferLength,
                     ULONG* pulBytesTransferred, FT_OVERLAPPED* pOverlapped) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  // Must be a unique_lock: hold_for_hiccup lets go of it while the caller is held back.
  std::unique_lock<state_lock> held(e.lock);
  if (ucPipeID == sim::reply_pipe) ++e.calls.read_reply_pipe;
  if (ucPipeID == sim::stream_pipe) {
    ++e.calls.read_stream_pipe;
    // The caller is held back by the hiccup of the receiver it reads from.
    if (const std::shared_ptr<sim::handle> h = sim::find_handle(e, ftHandle))
      sim::hold_for_hiccup(e, sim::receiver_of(e, *h), held);
  }
  // Looked up afresh after the hiccup. The lock was free meanwhile, so another thread may have
  // closed the handle or a detach may have marked it unplugged. The request is looked up after
  // that point for the same reason.
  std::shared_ptr<sim::handle> h;
  if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  const std::shared_ptr<sim::request> r = find_request(e, pOverlapped);
  if (pucBuffer == nullptr || r == nullptr) return FT_INVALID_PARAMETER;
  // Only the stream is read through queued requests.
  if (ucPipeID != sim::stream_pipe) return FT_INVALID_PARAMETER;
  // The count is optional here, unlike in read_pipe. It is set to 0 because the bytes are reported
  // later, through FT_GetOverlappedResult.
  if (pulBytesTransferred != nullptr) *pulBytesTransferred = 0;
  // A read that was queued returns FT_IO_PENDING, so callers must not take that status for a
  // failure. The buffer has to stay valid until the request's end has been reported, since the
  // bytes are written into it then.
  return sim::queue_stream_read(e, h, r, pucBuffer, ulBufferLength);
}

}  // namespace

extern "C" {

// pvArg carries the bridge's index in the pointer value itself: (void*)1 asks for bridge 1. It is
// not dereferenced.
D3XX_EXPORT FT_STATUS FT_API FT_Create(void* pvArg, DWORD dwFlags, FT_HANDLE* pftHandle) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  ++e.calls.create;
  // The output pointer is checked before it is cleared; from then on a refusal for the flags
  // leaves the caller with a null handle.
  if (pftHandle == nullptr) return FT_INVALID_PARAMETER;
  *pftHandle = nullptr;
  if (dwFlags != FT_OPEN_BY_INDEX) return FT_INVALID_PARAMETER;
  return sim::create_handle(e, reinterpret_cast<std::uintptr_t>(pvArg), pftHandle);
}

D3XX_EXPORT FT_STATUS FT_API FT_Close(FT_HANDLE ftHandle) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  ++e.calls.close;
  std::shared_ptr<sim::handle> h;
  // The status is kept instead of returned early. An unplugged device gives FT_IO_ERROR with h
  // set, so the handle is closed and the error still reported; an unknown value leaves h null and
  // nothing is closed.
  const FT_STATUS status = live_handle(e, ftHandle, &h);
  // A handle of an unplugged device is released all the same.
  if (h != nullptr) sim::close_handle(e, h);
  return status;
}

D3XX_EXPORT FT_STATUS FT_API FT_CreateDeviceInfoList(DWORD* lpdwNumDevs) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  ++e.calls.device_count;
  if (lpdwNumDevs == nullptr) return FT_INVALID_PARAMETER;
  // A countdown of calls to fail: with 2 set, the next two calls return FT_IO_ERROR and the third
  // succeeds. A call with a null pointer is refused earlier and doesn't use one up.
  if (e.fail.device_count > 0) {
    --e.fail.device_count;
    return FT_IO_ERROR;
  }
  // Fixes the count that FT_GetDeviceInfoList goes by until the next successful call here. A
  // failed call leaves the earlier count in place.
  e.listed = e.attached;
  *lpdwNumDevs = e.listed;
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* ptDest,
                                                  DWORD* lpdwNumDevs) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  ++e.calls.device_list;
  // The incoming value of *lpdwNumDevs is not read, so the caller's array must have room for as
  // many nodes as were last counted. With 3 counted and 1 still attached, a null array is refused;
  // with none attached it is accepted and the fill decides the count.
  if (lpdwNumDevs == nullptr) return FT_INVALID_PARAMETER;
  // The list is the one FT_CreateDeviceInfoList counted; an empty one needs no array.
  if (ptDest == nullptr && std::min(e.listed, e.attached) > 0) return FT_INVALID_PARAMETER;
  // A standing switch, not a countdown like the device count's fault: this call doesn't clear it.
  if (e.fail.device_list) return FT_IO_ERROR;
  *lpdwNumDevs = sim::fill_device_list(e, ptDest);
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_GetDriverVersion(FT_HANDLE ftHandle, DWORD* lpdwVersion) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  // The version belongs to the whole library, so a null handle is accepted. A handle that is given
  // must still be live, though the answer doesn't depend on it.
  if (ftHandle != nullptr) {
    std::shared_ptr<sim::handle> h;
    if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  }
  if (lpdwVersion == nullptr) return FT_INVALID_PARAMETER;
  *lpdwVersion = e.driver_version;
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_GetLibraryVersion(DWORD* lpdwVersion) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  if (lpdwVersion == nullptr) return FT_INVALID_PARAMETER;
  *lpdwVersion = e.library_version;
  return FT_OK;
}

// Says that this D3XX library is the emulated one (d3xx_emulated_call): the
// device library then says so wherever it reports the bridge. By name only,
// outside the vendor's ordinals.
#if !defined(SIM_UNMARKED)
extern "C" SIM_API int tavik_d3xx_emulated() { return 1; }
#endif

D3XX_EXPORT FT_STATUS FT_API FT_GetChipConfiguration(FT_HANDLE ftHandle, void* pvConfiguration) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  ++e.calls.config_get;
  std::shared_ptr<sim::handle> h;
  if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  if (pvConfiguration == nullptr) return FT_INVALID_PARAMETER;
  if (e.fail.config_read) return FT_IO_ERROR;
  // The untyped pointer carries no size, so the caller's buffer must hold at least SIM_CONFIG_SIZE
  // bytes. The configuration belongs to the device, so every handle on the same bridge reads the
  // same one.
  std::memcpy(pvConfiguration, e.devices[h->device_index].chip_config.data(), SIM_CONFIG_SIZE);
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_SetChipConfiguration(FT_HANDLE ftHandle, void* pvConfiguration) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  ++e.calls.config_set;
  std::shared_ptr<sim::handle> h;
  if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  if (pvConfiguration == nullptr) return FT_INVALID_PARAMETER;
  if (e.fail.config_write) return FT_IO_ERROR;
  sim::device& d = e.devices[h->device_index];
  // The bytes are stored as given, and a later FT_GetChipConfiguration on this bridge returns
  // them.
  std::memcpy(d.chip_config.data(), pvConfiguration, SIM_CONFIG_SIZE);
  // Counts writes that took effect, per device, whereas calls.config_set above also counts the
  // attempts that were refused.
  ++d.config_writes;
  return FT_OK;
}

#if FT_PIPE_CALLS_TAKE_TIMEOUT

D3XX_EXPORT FT_STATUS FT_API FT_WritePipe(FT_HANDLE ftHandle, UCHAR ucPipeID, UCHAR* pucBuffer,
                                          ULONG ulBufferLength, ULONG* pulBytesTransferred,
                                          DWORD dwTimeoutInMs) {
  // Passing the address of the parameter is sound because write_pipe is done with it before
  // returning. It is non-null even for a timeout of 0, which keeps "0 ms" apart from "no timeout
  // given".
  return write_pipe(ftHandle, ucPipeID, pucBuffer, ulBufferLength, pulBytesTransferred,
                    &dwTimeoutInMs);
}

D3XX_EXPORT FT_STATUS FT_API FT_ReadPipe(FT_HANDLE ftHandle, UCHAR ucPipeID, UCHAR* pucBuffer,
                                         ULONG ulBufferLength, ULONG* pulBytesTransferred,
                                         DWORD dwTimeoutInMs) {
  return read_pipe(ftHandle, ucPipeID, pucBuffer, ulBufferLength, pulBytesTransferred,
                   &dwTimeoutInMs);
}

D3XX_EXPORT FT_STATUS FT_API FT_ReadPipeAsync(FT_HANDLE ftHandle, UCHAR ucFifoIndex,
                                              UCHAR* pucBuffer, ULONG ulBufferLength,
                                              ULONG* pulBytesTransferred,
                                              FT_OVERLAPPED* pOverlapped) {
  // FIFO 0 is pipe 0x82 and FIFO 1 pipe 0x83; the bridge has no others.
  constexpr UCHAR fifo_pipes[] = {sim::reply_pipe, sim::stream_pipe, 0, 0};
  // An index past the table becomes 0, which is no pipe, so queue_read refuses it. Index 1 gives
  // 0x83 and is queued; index 0 gives 0x82, which is counted as a reply read and then refused; 2
  // and 9 both give 0.
  const UCHAR pipe = ucFifoIndex < std::size(fifo_pipes) ? fifo_pipes[ucFifoIndex] : 0;
  return queue_read(ftHandle, pipe, pucBuffer, ulBufferLength, pulBytesTransferred, pOverlapped);
}

#else

D3XX_EXPORT FT_STATUS FT_API FT_WritePipe(FT_HANDLE ftHandle, UCHAR ucPipeID, UCHAR* pucBuffer,
                                          ULONG ulBufferLength, ULONG* pulBytesTransferred,
                                          void* pOverlapped) {
  // Writes are synchronous only.
  if (pOverlapped != nullptr) return FT_INVALID_PARAMETER;
  // An overlapped write was turned away above before taking the lock, so it is not counted and its
  // handle is not looked at.
  return write_pipe(ftHandle, ucPipeID, pucBuffer, ulBufferLength, pulBytesTransferred, nullptr);
}

D3XX_EXPORT FT_STATUS FT_API FT_ReadPipe(FT_HANDLE ftHandle, UCHAR ucPipeID, UCHAR* pucBuffer,
                                         ULONG ulBufferLength, ULONG* pulBytesTransferred,
                                         void* pOverlapped) {
  // The last argument alone picks the path: with a record the read is queued and returns while
  // pending, without one it blocks up to the pipe's timeout.
  if (pOverlapped != nullptr)
    return queue_read(ftHandle, ucPipeID, pucBuffer, ulBufferLength, pulBytesTransferred,
                      static_cast<FT_OVERLAPPED*>(pOverlapped));
  return read_pipe(ftHandle, ucPipeID, pucBuffer, ulBufferLength, pulBytesTransferred, nullptr);
}

#endif

D3XX_EXPORT FT_STATUS FT_API FT_SetPipeTimeout(FT_HANDLE ftHandle, UCHAR ucPipeID,
                                               DWORD dwTimeoutInMs) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  std::shared_ptr<sim::handle> h;
  if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  const int pipe = sim::pipe_index(ucPipeID);
  if (pipe < 0) return FT_INVALID_PARAMETER;
  // Kept on the handle, so other handles to the same bridge are unaffected. Storing 0 also counts
  // as setting it: the entry is then present and the emulator's default no longer applies.
  // read_pipe works out its deadline on entry, so the new value serves later calls.
  h->timeouts_ms[static_cast<std::size_t>(pipe)] = dwTimeoutInMs;
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_AbortPipe(FT_HANDLE ftHandle, UCHAR ucPipeID) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  if (e.trace) std::printf("sim: FT_AbortPipe 0x%02x\n", static_cast<unsigned>(ucPipeID));
  const int pipe = sim::pipe_index(ucPipeID);
  // The order must match pipe_index: 0x02 is 0, 0x82 is 1 and 0x83 is 2. A different order would
  // count aborts under the wrong pipe.
  std::uint32_t* const counts[] = {&e.calls.abort_command_pipe, &e.calls.abort_reply_pipe,
                                   &e.calls.abort_stream_pipe};
  // Counted before the handle is checked, so an abort on a dead handle is counted too.
  if (pipe >= 0) ++*counts[pipe];
  std::shared_ptr<sim::handle> h;
  if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  if (pipe < 0) return FT_INVALID_PARAMETER;
  ++h->aborts[static_cast<std::size_t>(pipe)];
  if (ucPipeID == sim::stream_pipe) {
    sim::receiver& rx = sim::receiver_of(e, *h);
    // Queued reads whose end has already come finish first with their own results; without this
    // step they would be reported as aborted.
    sim::serve_queues(e, rx, sim::stream_now(rx));
    // Ends what is still queued. The true lets the first request keep the bytes the device holds
    // for it, so an aborted read can still report data.
    sim::end_queue(e, *h, FT_OPERATION_ABORTED, true);
  }
  // Wakes the waiting reads so that they see the raised abort count. They can go on once this call
  // lets go of the lock.
  e.changed.notify_all();
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_InitializeOverlapped(FT_HANDLE ftHandle,
                                                     FT_OVERLAPPED* pOverlapped) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  std::shared_ptr<sim::handle> h;
  if (const FT_STATUS status = live_handle(e, ftHandle, &h); status != FT_OK) return status;
  if (pOverlapped == nullptr) return FT_INVALID_PARAMETER;
  // Incremented before use, so the first key is 1 and 0 never names a request.
  const std::uintptr_t key = ++e.next_request;
  e.requests.emplace(key, std::make_shared<sim::request>());
  *pOverlapped = {};
  // The record size the caller uses can be set larger than this header's struct; the whole of it
  // is then cleared, so the caller must have allocated that much. This has to come before hEvent
  // is set, or the key would be wiped.
  if (e.overlapped_record_bytes > sizeof *pOverlapped)
    std::memset(pOverlapped, 0, e.overlapped_record_bytes);
  pOverlapped->hEvent = reinterpret_cast<void*>(key);
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_ReleaseOverlapped(FT_HANDLE, FT_OVERLAPPED* pOverlapped) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  std::lock_guard<state_lock> held(e.lock);
  // Found by its record alone, so it is released after FT_Close too.
  const std::shared_ptr<sim::request> r = find_request(e, pOverlapped);
  if (r == nullptr) return FT_INVALID_PARAMETER;
  // A pending request has been queued and so has an owner, which makes the dereference below
  // valid. The request's own reference keeps that handle's record alive.
  if (r->status == FT_IO_PENDING) {
    // Freed while under way: it leaves its queue, and the stream goes to the next.
    sim::receiver& rx = sim::receiver_of(e, *r->owner);
    // The queue is first played up to now, so the bytes due before the release go to the requests
    // that had their turn then.
    sim::serve_queues(e, rx, sim::stream_now(rx));
    sim::withdraw_request(e, r);
  }
  // Drops the map's reference; r keeps the record alive until this call returns. The key is read
  // from hEvent here, so it must be cleared afterwards. Once it is null, a second release gets
  // FT_INVALID_PARAMETER.
  e.requests.erase(reinterpret_cast<std::uintptr_t>(pOverlapped->hEvent));
  pOverlapped->hEvent = nullptr;
  return FT_OK;
}

D3XX_EXPORT FT_STATUS FT_API FT_GetOverlappedResult(FT_HANDLE, FT_OVERLAPPED* pOverlapped,
                                                    ULONG* pulBytesTransferred, BOOL bWait) {
  const sim::emulator_use use = sim::the_emulator();
  emulator& e = *use;
  // A unique_lock, since with bWait set the helper may wait on it for the request to end.
  std::unique_lock<state_lock> held(e.lock);
  // Found by its record alone: a request that a close ended still reports it.
  const std::shared_ptr<sim::request> r = find_request(e, pOverlapped);
  // No owner means that the record was initialized but no read was ever queued on it, so there is
  // no result to report.
  if (r == nullptr || pulBytesTransferred == nullptr || r->owner == nullptr)
    return FT_INVALID_PARAMETER;
  return sim::request_result(e, held, r, pulBytesTransferred, bWait != 0);
}

}  // extern "C"
