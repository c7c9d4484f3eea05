// The emulated FT60x bridges and the receiver behind each: one state record
// guarded by one mutex. Every call takes the mutex for its bookkeeping only;
// sample bytes are generated into the reader's buffer after it is released.
//
// Each bridge leads to a receiver of its own, with its own command log,
// reply pipe and sample stream; a handle on bridge i reaches receiver i only.
// What the D3XX library keeps for the whole process (its model, versions,
// timeouts, call counts, injected faults) stays in the one record.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "d3xx/d3xx.h"
#include "sim/bus.h"
#include "sim/sim_control.h"
#include "sim/state_lock.h"
#include "sim/stream.h"
#include "sim/timing.h"

namespace sim {

using steady = std::chrono::steady_clock;

inline constexpr UCHAR command_pipe = 0x02;
inline constexpr UCHAR reply_pipe = 0x82;
inline constexpr UCHAR stream_pipe = 0x83;

// Index of a pipe in per-pipe arrays, or -1 for a pipe the bridge lacks.
inline int pipe_index(UCHAR pipe) {
  switch (pipe) {
    case command_pipe: return 0;
    case reply_pipe: return 1;
    case stream_pipe: return 2;
    default: return -1;
  }
}

// A reply on pipe 0x82 follows these two little-endian words.
inline constexpr std::uint32_t reply_sync_first = 0x89ABCDEF;
inline constexpr std::uint32_t reply_sync_second = 0x10234567;
inline constexpr std::size_t reply_sync_size = 8;

struct device {
  sim_device_info info;
  std::array<std::uint8_t, SIM_CONFIG_SIZE> chip_config;
  std::uint32_t config_writes;
};

struct request;

// One handle from FT_Create. A read that waits holds a reference, so closing
// the handle never frees what the waiting thread still looks at.
struct handle {
  std::uint32_t device_index = 0;
  bool closed = false;                    // FT_Close or sim_reset
  bool unplugged = false;                 // its device was detached
  std::array<std::uint32_t, 3> aborts{};  // FT_AbortPipe calls, per pipe_index
  // FT_SetPipeTimeout's values, per pipe_index; a pipe without one follows
  // the emulator's default.
  std::array<std::optional<std::uint32_t>, 3> timeouts_ms{};
  // Queued reads on pipe 0x83, oldest first: the first takes the stream's
  // next bytes. After a failed one the pipe halts: the rest stay pending
  // until FT_AbortPipe.
  std::deque<std::shared_ptr<request>> queued;
  bool halted = false;
  steady::time_point last_end{};  // when the last queued read on it ended
};

// What a reader needs to write its stream bytes once the lock is released.
struct stream_fill {
  sim_content content = SIM_CONTENT_SCENE;
  scene_settings wanted{};
  std::shared_ptr<const scene_table> scene;  // null: still to make
  std::shared_ptr<const scene_basis> basis;
};

// A queued (overlapped) read: the record behind an FT_OVERLAPPED, whose
// hEvent holds the key it is kept under. It takes its bytes when it ends;
// they are written into the caller's buffer by the call that reports its end.
struct request {
  std::shared_ptr<handle> owner;  // the handle it was last queued on
  UCHAR* buffer = nullptr;
  ULONG length = 0;
  FT_STATUS status = FT_OK;  // FT_IO_PENDING while under way
  bool fails = false;        // an injected fault ends it at its turn
  bool timed = false;        // queued under the timing model
  timed_read timing{};
  steady::time_point queued_at{};
  bool has_turn = false;  // it is first in its queue: the stream goes to it
  steady::time_point turn_at{};
  steady::time_point deadline = steady::time_point::max();  // its turn plus the pipe's timeout
  std::vector<stream_range> ranges;                         // the pieces of the stream it took
  std::uint64_t taken = 0;
  stream_fill fill;
  bool written = false;  // its bytes are in the caller's buffer
};

// How long one read may wait. A read that may not wait at all (a call with
// timeout 0) hands over what the pipe holds at once.
struct read_wait {
  steady::time_point deadline;
  bool at_once;
};

// One scripted read on pipe 0x82.
struct scripted_read {
  std::vector<std::uint8_t> bytes;
  FT_STATUS status;
};

// The position of the sample stream, in bytes since sim_reset. While it runs
// in real time, bytes_at_epoch + 4 * floor((now - epoch) * rate) bytes have
// been produced; a read takes them from `position` on.
struct stream_clock {
  bool running = false;
  steady::time_point epoch{};
  std::uint64_t bytes_at_epoch = 0;
  std::uint64_t position = 0;    // next byte handed to a reader
  std::uint32_t stops = 0;       // stream stops so far: ends the reads pending then
  std::uint64_t stop_limit = 0;  // bytes produced when it last stopped
};

// TAVIK_SIM_HICCUP or sim_set_hiccup: `hold` of every `every` of the
// stream, from its start, callers of the stream pipe are held back.
struct hiccup {
  std::chrono::milliseconds hold{0};
  std::chrono::milliseconds every{0};
  steady::time_point origin{};  // the stream's start, on its clock
};

struct faults {
  std::uint32_t device_count = 0;  // calls still to fail
  bool device_list = false;
  bool create = false;
  std::uint32_t create_from = 0;  // this FT_Create call and later ones fail; 0: off
  bool config_read = false;
  bool config_write = false;
  bool pipe_write = false;
  std::uint32_t stream_nth = 0;  // 0: no stream fault
  bool stream_and_after = false;
  bool stream_next = false;  // the next stream read fails, once
};

// One emulated receiver, the one behind bridge `index`.
struct receiver {
  std::uint32_t index = 0;
  sim_receiver_state state{};
  std::uint64_t serial_number = 0;
  std::vector<sim_packet> packets;
  sim_reply_mode reply_mode = SIM_REPLY_NORMAL;
  std::uint32_t reply_arg = 0;
  std::deque<scripted_read> scripted;
  // Replies waiting on pipe 0x82, one transfer each; the first may be partly read.
  std::deque<std::vector<std::uint8_t>> replies;
  std::size_t reply_offset = 0;
  std::uint32_t late_reads = 0;  // reads on 0x82 still to time out
  std::uint32_t noise_state = 0;

  // The sample stream.
  sim_content content = SIM_CONTENT_SCENE;
  sim_pacing pacing = SIM_PACING_REALTIME;
  std::uint32_t paced_rate_hz = 0;  // real-time pacing at this rate instead of the commanded one
  double reference_ppm = 0;         // how fast the reference runs: the LO sits off by as much
  sim::extra_carrier extra;         // a carrier beside the scene's own four, or none
  stream_clock stream;
  std::uint64_t bytes_delivered = 0;
  timing_state timing;
  sim::hiccup hiccup;
};

struct emulator {
  state_lock lock;
  // Signalled on every event a waiting read or sim_wait_packets looks for.
  state_changed changed;
  steady::time_point reset_time{};
  std::uint32_t resets = 0;  // ends reads that were pending across sim_reset

  // The bridges.
  std::uint32_t attached = 0;
  std::array<device, SIM_MAX_DEVICES> devices{};
  std::map<std::uintptr_t, std::shared_ptr<handle>> handles;
  std::uintptr_t next_handle = 0;  // never reused, so a stale handle stays unknown
  // FT_InitializeOverlapped's records, kept across sim_reset until released.
  std::map<std::uintptr_t, std::shared_ptr<request>> requests;
  std::uintptr_t next_request = 0;  // never reused either
  std::uint32_t listed = 0;         // devices in the last FT_CreateDeviceInfoList
  std::uint32_t driver_version = 0;
  std::uint32_t library_version = 0;
  std::uint32_t timeout_ms = 0;  // every pipe's until FT_SetPipeTimeout; 0: no limit
  sim_d3xx_model d3xx_model = SIM_D3XX_1_1;
  std::uint32_t overlapped_record_bytes = 0;  // sim_set_overlapped_record_bytes
  // Pipe calls that carried their own timeout, per pipe_index.
  std::array<sim_pipe_timeouts, 3> timed_calls{};
  sim_call_counts calls{};
  faults fail;
  bool trace = false;
  // The bus shared with other processes (empty: none), and this process's
  // hold on each bridge there while it has the bridge open.
  std::string bus;
  std::array<bus_lock, SIM_MAX_DEVICES> bus_holds{};

  // The receivers, one per bridge, and the one the control API acts on.
  std::array<receiver, SIM_MAX_DEVICES> receivers{};
  std::uint32_t selected = 0;
  // The scenes of the settings used last, most recent first, so a client
  // that goes back and forth between settings finds its table made; any
  // receiver may use them.
  std::array<std::shared_ptr<const scene_table>, 8> scenes{};
  // What every scene is made from; made with the first one and kept across sim_reset.
  std::shared_ptr<const scene_basis> basis;

  // TAVIK_SIM_STATUS_FILE's path, or empty, when the file was last written,
  // and the receiver it shows: the one last opened.
  std::string status_file;
  steady::time_point status_written{};
  std::uint32_t status_receiver = 0;
};

// The receiver behind a handle's bridge.
inline receiver& receiver_of(emulator& e, const handle& h) { return e.receivers[h.device_index]; }

// A call's hold on the emulator. The state is made on first use and freed when
// the library is unloaded, but not while a call holds it or a device is open
// (only a broken host unloads then, or a process exiting with threads at
// work): then it is left to leak rather than pulled from under them.
class emulator_use {
public:
  emulator_use();
  ~emulator_use();
  emulator_use(const emulator_use&) = delete;
  emulator_use& operator=(const emulator_use&) = delete;
  // On a named hold only: the state must not outlive the hold in one expression.
  emulator& operator*() const& { return *state_; }
  emulator& operator*() const&& = delete;

private:
  emulator* state_;
};

// Every entry point starts here and keeps the hold until it returns.
inline emulator_use the_emulator() { return {}; }

// A new emulator in its power-on state.
std::unique_ptr<emulator> power_on();

// The functions below expect e.lock held.
void reset(emulator& e);
// The handle's record, or null for a value that is no live handle.
std::shared_ptr<handle> find_handle(emulator& e, FT_HANDLE value);
// Detaches devices from `count` on: their handles fail from now on.
void set_attached(emulator& e, std::uint32_t count);
// FT_Create by index and FT_Close behind the argument checks.
FT_STATUS create_handle(emulator& e, std::uintptr_t index, FT_HANDLE* out);
void close_handle(emulator& e, const std::shared_ptr<handle>& h);
// Fills up to the count of the last FT_CreateDeviceInfoList; returns the nodes filled.
std::uint32_t fill_device_list(const emulator& e, FT_DEVICE_LIST_INFO_NODE* nodes);
// Names the bus shared with other processes (empty: none), giving back every
// bridge held on the old one; false for a name that is not a plain word.
bool set_bus(emulator& e, std::string_view name);
void start_stream(emulator& e, receiver& rx);
void stop_stream(emulator& e, receiver& rx);
// Bytes the running stream has produced by `now`; no limit when unthrottled.
std::uint64_t produced_bytes(const receiver& rx, steady::time_point now);
// Samples per second of real-time pacing: the commanded rate unless overridden.
std::uint32_t pacing_rate(const receiver& rx);
// When the running real-time stream will have produced `bytes`; never at rate 0.
steady::time_point time_of_bytes(const receiver& rx, std::uint64_t bytes);
// When a read that waits for `bytes` wakes: time_of_bytes, put off to the
// next tick of the stream's pacing grid.
steady::time_point wake_for_bytes(const receiver& rx, std::uint64_t bytes);
// Brings the queues and the device up to now at the pace that held until
// now: called before a change of rate or pacing, since the receiver made
// what it made so far at its old rate.
void settle_stream(emulator& e, receiver& rx);
// Starts the real-time clock afresh from the current position, after a change of rate or pacing.
void rebase_stream(emulator& e, receiver& rx);
// Rewrites the status file (if there is one, and it shows this receiver)
// now, or only if it was last written long enough ago.
void write_status(emulator& e, const receiver& rx, steady::time_point now);
void write_status_if_due(emulator& e, const receiver& rx, steady::time_point now);
// Logs one packet written on pipe 0x02 and acts on it.
void receive_packet(emulator& e, receiver& rx, const std::uint8_t* bytes, std::size_t length);

// What the scene depends on, as the receiver was last told.
scene_settings current_scene_settings(const receiver& rx);
// The table of these settings if one is kept (it becomes the most recent), or null.
std::shared_ptr<const scene_table> kept_scene(emulator& e, const scene_settings& settings);
// Keeps a table just made, in place of the one used least recently.
void keep_scene(emulator& e, std::shared_ptr<const scene_table> scene);

// The timeout of a pipe (a pipe_index) on a handle: FT_SetPipeTimeout's or the default.
std::uint32_t pipe_timeout_ms(const emulator& e, const handle& h, int pipe);
// A call that waits up to the pipe's timeout, and one that brings its own.
read_wait wait_for_pipe(const emulator& e, const handle& h, int pipe);
read_wait wait_for_call(std::uint32_t timeout_ms);
// Notes the timeout a call brought, for sim_get_pipe_timeouts.
void note_call_timeout(emulator& e, int pipe, std::uint32_t timeout_ms);

// Whether a read goes on collecting past a short transfer until its length
// or its timeout, as libftd3xx 1.1 does on Linux; a read that may not wait
// takes what there is, whatever the model.
inline bool reads_collect_past_short_transfers(const emulator& e, read_wait wait) {
  return FT_PIPE_CALLS_TAKE_TIMEOUT && e.d3xx_model == SIM_D3XX_1_1 && !wait.at_once;
}

// Pipe transfers, entered with the lock held. A read may wait on `held` and
// may return with it released.
FT_STATUS write_command_pipe(emulator& e, receiver& rx, const UCHAR* data, ULONG length,
                             ULONG* sent);
FT_STATUS read_reply_pipe(emulator& e, std::unique_lock<state_lock>& held,
                          const std::shared_ptr<handle>& h, read_wait wait, UCHAR* buffer,
                          ULONG length, ULONG* received);
FT_STATUS read_stream_pipe(emulator& e, std::unique_lock<state_lock>& held,
                           const std::shared_ptr<handle>& h, read_wait wait, UCHAR* buffer,
                           ULONG length, ULONG* received);

// The stream's clock: the timing model's when it applies, else the steady clock.
steady::time_point stream_now(receiver& rx);
// Waits on `held` until the stream's clock shows `until` or an event
// signals; under the timing model what is owed is paid first.
void stream_wait(emulator& e, receiver& rx, std::unique_lock<state_lock>& held,
                 steady::time_point until);
// Holds a caller of the stream pipe back through a hiccup, with `held`
// released meanwhile.
void hold_for_hiccup(emulator& e, receiver& rx, std::unique_lock<state_lock>& held);

// Whether the stream read just counted is one an injected fault fails
// (sim_fail_stream_read, sim_fail_next_stream_read, which it uses up).
bool stream_read_fails(emulator& e);
// Its two parts: the fault by the read's number, and the next read's fault
// (taken), which a queued request meets at its turn.
bool stream_read_numbered_to_fail(const emulator& e);
bool take_next_stream_fault(emulator& e);
// What a reader taking bytes now must write; taken with the lock held.
stream_fill prepare_fill(emulator& e, const receiver& rx);
// Writes the stream pieces into `out`; entered with `held` released, it takes
// the lock only to keep a scene it made.
void write_stream(emulator& e, std::unique_lock<state_lock>& held, stream_fill& fill,
                  const std::vector<stream_range>& ranges, UCHAR* out);

// Queued reads on pipe 0x83 (sim/queued.cpp), entered with the lock held.
// Queues a read on a live handle; returns FT_IO_PENDING.
FT_STATUS queue_stream_read(emulator& e, const std::shared_ptr<handle>& h,
                            const std::shared_ptr<request>& r, UCHAR* buffer, ULONG length);
// Plays the queues of the receiver's bridge forward to `now`: the requests
// whose end has come by then end, in order. Every call that changes what the
// stream does calls it first, so a request sees the stream as it was at each
// moment.
void serve_queues(emulator& e, receiver& rx, steady::time_point now);
// A stream stop: the request each queue's stream went to ends short, with
// FT_OK and what the device held.
void end_queued_at_stop(emulator& e, receiver& rx);
// Ends every request on the handle's queue with `status`; the first takes
// what the device holds when `first_takes`.
void end_queue(emulator& e, handle& h, FT_STATUS status, bool first_takes);
// Takes a request still under way out of its queue, ending it.
void withdraw_request(emulator& e, const std::shared_ptr<request>& r);
// FT_GetOverlappedResult behind its argument checks.
FT_STATUS request_result(emulator& e, std::unique_lock<state_lock>& held,
                         const std::shared_ptr<request>& r, ULONG* transferred, bool wait);

}  // namespace sim
