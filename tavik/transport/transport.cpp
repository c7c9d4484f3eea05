#include "tavik/transport/transport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "d3xx/d3xx.h"
#include "platform/os.h"
#include "tavik/api/receiver_profile.h"
#include "tavik/base/console.h"
#include "tavik/base/publish.h"
#include "tavik/codec/codec.h"
#include "tavik/transport/d3xx_calls.h"

namespace tavik {

namespace {

void show_versions();
bool list_devices(bridge_list* listed);
bool configure_chip(std::uint32_t index, std::uint8_t mode_flag, std::uint8_t clock_code);
bool open_device(transport_link* link, std::uint32_t index);
bool write_command(transport_link* link, const std::uint8_t* packet, std::uint8_t length);
bool read_stream(transport_link* link, std::uint8_t* buffer, std::uint32_t* length);
bool read_reply(transport_link* link, std::uint8_t* destination, std::uint32_t* length);
void run_stream(transport_link* link, const std::atomic<bool>& stop, void* owner,
                void (*sink)(void* owner, const std::uint8_t*, std::uint32_t),
                void (*failed)(void* owner));
void end_stream_reads(transport_link* link);
void close_device(transport_link* link);
bool driver_version(tavik_version* out);
bool library_version(tavik_version* out);
bool emulated();

constexpr transport_table transport_functions = {
    show_versions,  list_devices,    configure_chip, open_device,      write_command,
    read_stream,    read_reply,      run_stream,     end_stream_reads, close_device,
    driver_version, library_version, emulated,
};

// The bridge's pipes: channel 1 carries commands out and replies in, channel 2
// the sample stream.
constexpr UCHAR command_pipe = 0x02;
constexpr UCHAR reply_pipe = 0x82;
constexpr UCHAR stream_pipe = 0x83;

// A reply on the reply pipe follows these two little-endian words.
constexpr std::uint32_t reply_sync_first = 0x89ABCDEF;
constexpr std::uint32_t reply_sync_second = 0x10234567;

constexpr int device_count_attempts = 100;
constexpr std::uint32_t device_count_pause_ms = 10;
constexpr int reply_attempts = 101;

// The command and stream pipes keep the 5 s that FTDI's driver gives every pipe.
constexpr DWORD pipe_timeout_ms = 5000;
// Each of the reply attempts waits this long when nothing comes, so a
// receiver that never answers fails the open after about 5 s, not 505 s.
constexpr DWORD reply_pipe_timeout_ms = 50;
// Linux stream reads carry 1 s instead: libftd3xx 1.1 lets the short read
// that ends a stream wait out its whole timeout, and a stop must not take 5 s.
constexpr DWORD linux_stream_pipe_timeout_ms = 1000;

// OptionalFeatureSupport bits.
constexpr USHORT no_cancel_on_underrun = 0x0002;
constexpr USHORT notification_bits = 0x003C;      // IN channels 1 to 4
constexpr USHORT disable_underrun_bits = 0x03C0;  // IN channels 1 to 4

// FT_Create by index takes the index in place of its pointer argument.
void* by_index(std::uint32_t index) {
  return reinterpret_cast<void*>(std::uintptr_t{index});  // NOLINT(performance-no-int-to-ptr)
}

// The loaded library's calls, for the operations that need an open handle:
// opening loaded it, and it stays while a device is open.
const d3xx_calls& ft() { return *d3xx(); }

// What each Linux call carries.
constexpr DWORD timeout_of(UCHAR pipe) {
  if (pipe == reply_pipe) return reply_pipe_timeout_ms;
  return pipe == stream_pipe ? linux_stream_pipe_timeout_ms : pipe_timeout_ms;
}

// Every pipe transfer goes through these two. Windows calls carry no
// overlapped structure and wait up to the pipe's timeout; Linux calls carry
// the timeout itself, and never 0, which would return at once.
FT_STATUS read_pipe(transport_link* link, UCHAR pipe, UCHAR* buffer, ULONG length,
                    ULONG* received) {
#if FT_PIPE_CALLS_TAKE_TIMEOUT
  const FT_STATUS status =
      ft().read_pipe(link->handle, pipe, buffer, length, received, timeout_of(pipe));
  // libftd3xx 1.1 does not end a read at a short packet: it waits for the
  // whole length and at the timeout reports FT_TIMEOUT with what came. That
  // is the short read 1.0 reports with FT_OK at once; a timeout that brought
  // nothing stays a failure.
  if (status == FT_TIMEOUT && *received > 0) return FT_OK;
  return status;
#else
  return ft().read_pipe(link->handle, pipe, buffer, length, received, nullptr);
#endif
}

FT_STATUS write_pipe(transport_link* link, UCHAR pipe, const UCHAR* data, ULONG length,
                     ULONG* sent) {
  // D3XX takes a non-const buffer even for writes; it does not change it.
  auto* buffer = const_cast<UCHAR*>(data);
#if FT_PIPE_CALLS_TAKE_TIMEOUT
  return ft().write_pipe(link->handle, pipe, buffer, length, sent, timeout_of(pipe));
#else
  return ft().write_pipe(link->handle, pipe, buffer, length, sent, nullptr);
#endif
}

// ---------------------------------------------------------------------------
// Queued stream requests. One blocking read at a time leaves the pipe with no
// request pending between two calls (about 250 us on Windows, whatever the
// read's size), so a fast stream overflows the receiver's buffer; requests
// queued ahead keep the bus draining it, and hold the stream while the
// reading thread is held back.

constexpr std::size_t queued_request_count = stream_queue_depth;
// At low rates no byte waits longer than in one blocking read.
constexpr ULONG min_request_bytes = stream_read_size;
constexpr ULONG max_request_bytes = 256 * 1024;
// Each request holds about this much of the stream (a request of 256 KiB is
// 1.6 ms at 40 MS/s).
constexpr std::uint64_t request_span_us = 2000;
// Kept pending at every rate, a stall of the reading thread that Windows
// machines see (10 MiB at 40 MS/s), and the fewest requests that hold it.
constexpr std::uint64_t pending_span_ms = 64;
constexpr std::size_t fewest_pending_requests = 4;
static_assert(std::uint64_t{queued_request_count} * max_request_bytes * 1000 /
                      (std::uint64_t{sample_rate_range.max} * bytes_per_sample) >=
                  pending_span_ms,
              "the queue holds pending_span_ms of the fastest stream");
// libftd3xx on Linux names the stream pipe by its FIFO.
constexpr UCHAR stream_fifo_index = 1;

// The D3XX calls of the queued path, from the loaded library: Windows' D3XX
// has them all; on Linux, libftd3xx queues with FT_ReadPipeAsync, and a
// library without those calls reads one request at a time.
struct queued_calls {
  decltype(&FT_InitializeOverlapped) initialize = nullptr;
  decltype(&FT_ReleaseOverlapped) release = nullptr;
  decltype(&FT_GetOverlappedResult) result = nullptr;
  FT_STATUS (*read)(FT_HANDLE, std::uint8_t*, ULONG, ULONG*, FT_OVERLAPPED*) = nullptr;
};

#if defined(_WIN32)
FT_STATUS queue_read(FT_HANDLE handle, std::uint8_t* buffer, ULONG length, ULONG* transferred,
                     FT_OVERLAPPED* overlapped) {
  return ft().read_pipe(handle, stream_pipe, buffer, length, transferred, overlapped);
}
#else
FT_STATUS queue_read(FT_HANDLE handle, std::uint8_t* buffer, ULONG length, ULONG* transferred,
                     FT_OVERLAPPED* overlapped) {
  return ft().read_pipe_async(handle, stream_fifo_index, buffer, length, transferred, overlapped);
}
#endif

bool find_queued_calls(queued_calls& calls) {
  const d3xx_calls& c = ft();
  if (c.initialize_overlapped == nullptr) return false;
  calls = {c.initialize_overlapped, c.release_overlapped, c.get_overlapped_result, queue_read};
  return true;
}

// The library fills and reads each request's record; we only hand it over.
// Our declaration follows Windows' OVERLAPPED, and libftd3xx's record on
// Linux need not match it, so each record lies, zeroed, at the start of an
// area well past any layout the library's own could have: a larger record
// can never write past ours.
constexpr std::size_t request_record_bytes = 512;
union request_record {
  FT_OVERLAPPED overlapped;
  std::uint8_t room[request_record_bytes];
};
static_assert(sizeof(request_record) == request_record_bytes &&
              request_record_bytes >= 8 * sizeof(FT_OVERLAPPED));

struct stream_request {
  request_record record{};
  std::uint8_t* buffer = nullptr;
  ULONG length = 0;
  FT_STATUS queued = FT_OK;  // what queueing said: FT_IO_PENDING while under way
  ULONG transferred = 0;     // for a request that ended at once
};

}  // namespace

struct stream_queue {
  stream_request requests[queued_request_count];
  std::uint8_t* storage = nullptr;  // every request's buffer, made at open
  queued_calls calls;
};

namespace {

// Windows' D3XX has only the queued path for the reads that keep up. On
// Linux, libftd3xx keeps requests of its own in flight behind blocking
// reads, but only a few milliseconds of them, so the queued path is taken
// there too unless TAVIK_QUEUED_READS=0 asks for blocking reads (a library
// without the queued calls reads one request at a time anyway).
bool queued_reads_wanted() {
#if defined(_WIN32)
  return true;
#else
  // Read at open only; the library never writes the environment.
  const char* wanted = std::getenv("TAVIK_QUEUED_READS");  // NOLINT(concurrency-mt-unsafe)
  return wanted == nullptr || std::strcmp(wanted, "0") != 0;
#endif
}

void release_stream_queue(FT_HANDLE handle, stream_queue* q,
                          std::size_t made = queued_request_count) {
  for (std::size_t i = 0; i < made; ++i)
    q->calls.release(handle, &q->requests[i].record.overlapped);
  delete[] q->storage;
  delete q;
}

// Null when the requests cannot be made: reads then block one at a time.
stream_queue* make_stream_queue(FT_HANDLE handle) {
  auto* q = new (std::nothrow) stream_queue{};
  if (q == nullptr) return nullptr;
  if (!find_queued_calls(q->calls)) {
    delete q;
    return nullptr;
  }
  q->storage = new (std::nothrow) std::uint8_t[queued_request_count * max_request_bytes];
  std::size_t made = 0;
  while (q->storage != nullptr && made < queued_request_count) {
    stream_request& r = q->requests[made];
    r.buffer = q->storage + made * max_request_bytes;
    std::memset(r.record.room, 0, sizeof r.record.room);
    if (q->calls.initialize(handle, &r.record.overlapped) != FT_OK) break;
    ++made;
  }
  if (made == queued_request_count) return q;
  release_stream_queue(handle, q, made);
  return nullptr;
}

// The size of the next request, from the rate the receiver was last sent.
ULONG request_bytes(const transport_link* link) {
  const std::uint64_t span =
      std::uint64_t{link->stream_bytes_per_second.load()} * request_span_us / 1'000'000;
  const std::uint64_t whole =
      (span + min_request_bytes - 1) / min_request_bytes * min_request_bytes;
  return static_cast<ULONG>(std::clamp<std::uint64_t>(whole, min_request_bytes, max_request_bytes));
}

// How many requests to keep pending: enough for pending_span_ms of the
// stream at the rate last sent, and no more. A request cannot be resized once
// queued, so after a rise of rate the stream has to pass through the small
// ones queued before it, each costing a turnaround for little data; few are
// queued at low rates, and more follow as soon as those end. All of them
// while no rate is known.
std::size_t requests_wanted(const transport_link* link, ULONG request) {
  const std::uint64_t bytes_per_second = link->stream_bytes_per_second.load();
  if (bytes_per_second == 0) return queued_request_count;
  const std::uint64_t span = bytes_per_second * pending_span_ms / 1000;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(
      (span + request - 1) / request, fewest_pending_requests, queued_request_count));
}

void queue_request(const queued_calls& calls, FT_HANDLE handle, stream_request& r, ULONG length) {
  r.length = length;
  r.transferred = 0;
  r.queued = calls.read(handle, r.buffer, length, &r.transferred, &r.record.overlapped);
}

// Waits for the request's end; *got is what it brought, never more than asked.
FT_STATUS finish_request(const queued_calls& calls, FT_HANDLE handle, stream_request& r,
                         ULONG* got) {
  FT_STATUS status = r.queued;
  *got = r.transferred;
  if (status == FT_IO_PENDING) status = calls.result(handle, &r.record.overlapped, got, 1);
  *got = std::min(*got, r.length);
  // As for blocking reads: a request that timed out after some bytes is
  // the short transfer that ends a stream.
  if (status == FT_TIMEOUT && *got > 0) status = FT_OK;
  return status;
}

// D3XX's version words hold major.minor.build as 8, 8 and 16 bits.
tavik_version unpack_version(DWORD v) {
  return {static_cast<std::uint16_t>(v >> 24), static_cast<std::uint16_t>((v >> 16) & 0xFF),
          static_cast<std::uint16_t>(v & 0xFFFF), 0};
}

bool driver_version(tavik_version* out) {
  *out = {};
  const d3xx_calls* calls = d3xx();
  DWORD version = 0;
  if (calls == nullptr || calls->get_driver_version(nullptr, &version) != FT_OK) return false;
  *out = unpack_version(version);
  return true;
}

bool library_version(tavik_version* out) {
  *out = {};
  const d3xx_calls* calls = d3xx();
  DWORD version = 0;
  if (calls == nullptr || calls->get_library_version(&version) != FT_OK) return false;
  *out = unpack_version(version);
  return true;
}

bool emulated() { return d3xx_emulated(); }

void show_versions() {
  // Without the library, listing says so.
  tavik_version v{};
  if (driver_version(&v)) console_info("Driver version:%d.%d.%d\r\n", v.major, v.minor, v.build);
  if (library_version(&v)) console_info("Library version:%d.%d.%d\r\n", v.major, v.minor, v.build);
}

const char* speed_text(ULONG flags) {
  if (flags & FT_FLAGS_SUPERSPEED) return "[USB 3]";
  if (flags & FT_FLAGS_HISPEED) return "[USB 2]";
  if (flags & FT_FLAGS_OPENED) return "[OPENED]";
  return "";
}

bool list_devices(bridge_list* out) {
  if (out != nullptr) out->count = 0;
  d3xx_failure why{};
  const d3xx_calls* calls = d3xx(&why);
  if (calls == nullptr) {
    if (why.not_found)
      console_warning(
          "cannot load FTDI's D3XX library %s, which the receiver's USB bridge needs: "
          "install it from %s (%s)\n",
          d3xx_library_name, TAVIK_D3XX_DOWNLOAD_URL, why.text);
    else
      console_warning(
          "FTDI's D3XX library %s, which the receiver's USB bridge needs, is there but cannot be "
          "used: %s; install it anew from %s\n",
          d3xx_library_name, why.text, TAVIK_D3XX_DOWNLOAD_URL);
    return false;
  }
  DWORD count = 0;
  bool counted = false;
  for (int attempt = 0; attempt < device_count_attempts && !counted; ++attempt) {
    counted = calls->create_device_info_list(&count) == FT_OK;
    os::device_pause_ms(device_count_pause_ms);
  }
  if (!counted) return false;

  auto* nodes = new (std::nothrow) FT_DEVICE_LIST_INFO_NODE[std::size_t{count} + 1]();
  if (nodes == nullptr) return false;
  DWORD listed = count;
  if (calls->get_device_info_list(nodes, &listed) != FT_OK) {
    delete[] nodes;
    return false;
  }
  // A device plugged in between the two calls must not take the loop past the array.
  listed = std::min(listed, count);
  if (out != nullptr) {
    out->count = std::min(listed, max_bridges);
    for (DWORD i = 0; i < out->count; ++i) {
      listed_bridge& b = out->bridges[i];
      b.opened = (nodes[i].Flags & FT_FLAGS_OPENED) != 0;
      b.usb_generation = (nodes[i].Flags & FT_FLAGS_SUPERSPEED) ? 3
                         : (nodes[i].Flags & FT_FLAGS_HISPEED)  ? 2
                                                                : 0;
      std::memset(b.serial, 0, sizeof b.serial);
      std::memcpy(b.serial, nodes[i].SerialNumber,
                  std::min(sizeof b.serial - 1, sizeof nodes[i].SerialNumber));
    }
  }
  console_info("List of connected devices:\r\n");
  for (DWORD i = 0; i < listed; ++i) {
    const FT_DEVICE_LIST_INFO_NODE& node = nodes[i];
    console_info("Device[%d]\r\n", static_cast<int>(i));
    console_info("\tFlags:%#x %s | Type: %d | ID: %#08x | ftHandle = %p\r\n", node.Flags,
                 speed_text(node.Flags), static_cast<int>(node.Type), node.ID, node.ftHandle);
    // The texts are fixed-size fields that need not end in a NUL.
    console_info("\tSerial number = %.*s\r\n", static_cast<int>(sizeof node.SerialNumber),
                 node.SerialNumber);
    console_info("\tDescription = %.*s\r\n", static_cast<int>(sizeof node.Description),
                 node.Description);
  }
  delete[] nodes;
  return listed > 0;
}

const char* channel_text(UCHAR channels) {
  switch (channels) {
    case 0: return "4CH";
    case 1: return "2CH";
    case 2: return "1CH";
    case 3: return "1CH OUT";
    case 4: return "1CH IN";
    default: return "";
  }
}

const char* mode_text(UCHAR mode) { return mode == 1 ? "FT600" : "FT245"; }

// Brings the chip's configuration to what the receiver needs; only the FIFO
// fields change, every other byte is passed through.
bool configure_chip(std::uint32_t index, std::uint8_t mode_flag, std::uint8_t clock_code) {
  const d3xx_calls* calls = d3xx();
  if (calls == nullptr) return false;
  FT_HANDLE handle = nullptr;
  calls->create(by_index(index), FT_OPEN_BY_INDEX, &handle);
  if (handle == nullptr) return false;

  bool result = false;
  FT_60XCONFIGURATION old_config{};
  if (calls->get_chip_configuration(handle, &old_config) != FT_OK) {
    console_warning("failed to get chip configuration\r\n");
  } else {
    FT_60XCONFIGURATION config = old_config;
    config.FIFOClock = clock_code;
    config.FIFOMode = mode_flag != 0 ? 1 : 0;
    USHORT features = config.OptionalFeatureSupport;
    if (features & notification_bits) {
      features = static_cast<USHORT>(features & ~notification_bits);
      console_info("Notification feature is not supported!\r\n");
    }
    if (!(features & no_cancel_on_underrun)) {
      features |= no_cancel_on_underrun;
      console_info("Cancel session on underrun is not supported!\r\n");
    }
    // Some but not all of the underrun bits set is left as the chip has it.
    if (!(features & disable_underrun_bits)) {
      features |= disable_underrun_bits;
      console_info("Set 'disable underrun' to get better performance\r\n");
    }
    config.OptionalFeatureSupport = features;
    config.ChannelConfig = mode_flag != 0 ? 1 : 2;
    console_info("%s %s @ 100MHz\r\n", channel_text(config.ChannelConfig),
                 mode_text(config.FIFOMode));

    if (std::memcmp(&config, &old_config, sizeof config) == 0) {
      result = true;
    } else if (calls->set_chip_configuration(handle, &config) != FT_OK) {
      console_warning("failed to set chip configuration\r\n");
    } else {
      console_info("configuration changed\r\n");
      list_devices(nullptr);
      result = true;
    }
  }
  calls->close(handle);
  return result;
}

bool open_device(transport_link* link, std::uint32_t index) {
  const d3xx_calls* calls = d3xx();
  if (calls == nullptr) return false;
  if (calls->create(by_index(index), FT_OPEN_BY_INDEX, &link->handle) != FT_OK) return false;
  d3xx_device_opened();
  // Its status is not examined: a pipe that keeps the driver's timeout only
  // makes a silent receiver's open slower, and Linux reads carry the bound anyway.
  ft().set_pipe_timeout(link->handle, reply_pipe, reply_pipe_timeout_ms);
  // Without the requests, reads block one at a time.
  if (queued_reads_wanted()) link->queue = make_stream_queue(link->handle);
  return true;
}

void close_device(transport_link* link) {
  if (link->queue != nullptr) release_stream_queue(link->handle, link->queue);
  link->queue = nullptr;
  if (link->handle != nullptr) {
    ft().close(link->handle);
    d3xx_device_closed();
  }
  link->handle = nullptr;
}

bool write_command(transport_link* link, const std::uint8_t* packet, std::uint8_t length) {
  ULONG sent = 0;
  FT_STATUS status = write_pipe(link, command_pipe, packet, length, &sent);
  if (status != FT_OK) {
    ft().abort_pipe(link->handle, command_pipe);
    console_warning("error: can not send cmd to device!->%lu\r\n",
                    static_cast<unsigned long>(status));
    return false;
  }
  return true;
}

// A failed stream read's lines, with the abort between them.
void report_stream_failure(transport_link* link, FT_STATUS status) {
  console_warning("error: can not read data from device!->%lu\r\n",
                  static_cast<unsigned long>(status));
  FT_STATUS abort_status = ft().abort_pipe(link->handle, stream_pipe);
  console_warning("FT_AbortPipe status = %lu\n", static_cast<unsigned long>(abort_status));
}

bool read_stream(transport_link* link, std::uint8_t* buffer, std::uint32_t* length) {
  ULONG received = 0;
  FT_STATUS status = read_pipe(link, stream_pipe, buffer, *length, &received);
  // Never report more than the buffer holds, whatever the library says.
  received = std::min<ULONG>(received, *length);
  *length = received;
  if (status != FT_OK) {
    report_stream_failure(link, status);
    return false;
  }
  return true;
}

using stream_sink = void (*)(void* owner, const std::uint8_t*, std::uint32_t);
using stream_fault = void (*)(void* owner);

// One blocking read at a time into stream_buf.
void run_blocking_stream(transport_link* link, const std::atomic<bool>& stop, void* owner,
                         stream_sink sink, stream_fault failed) {
  while (!stop.load()) {
    ULONG received = 0;
    const FT_STATUS status =
        read_pipe(link, stream_pipe, link->stream_buf, stream_read_size, &received);
    received = std::min<ULONG>(received, stream_read_size);
    // The short read that ends a stream may bring nothing.
    if (status == FT_OK || (status == FT_OPERATION_ABORTED && stop.load())) {
      if (received != 0) sink(owner, link->stream_buf, received);
    } else {
      report_stream_failure(link, status);
      failed(owner);
    }
  }
}

// Keeps every request queued while streaming runs; they end in the order
// queued, so the stream reaches sink in order. After the stop the requests
// still pending end (end_stream_reads aborts them) and hand over what they
// brought; none is queued any more.
void run_queued_stream(transport_link* link, stream_queue& q, const std::atomic<bool>& stop,
                       void* owner, stream_sink sink, stream_fault failed) {
  FT_HANDLE handle = link->handle;
  std::size_t oldest = 0;
  std::size_t pending = 0;
  auto take_oldest = [&](ULONG* got) {
    stream_request& r = q.requests[oldest];
    oldest = (oldest + 1) % queued_request_count;
    --pending;
    return finish_request(q.calls, handle, r, got);
  };
  for (;;) {
    for (;;) {
      const ULONG length = request_bytes(link);
      if (pending >= requests_wanted(link, length) || stop.load()) break;
      queue_request(q.calls, handle, q.requests[(oldest + pending) % queued_request_count], length);
      ++pending;
    }
    if (pending == 0) return;
    const std::uint8_t* data = q.requests[oldest].buffer;
    ULONG got = 0;
    const FT_STATUS status = take_oldest(&got);
    if (status == FT_OK || (status == FT_OPERATION_ABORTED && stop.load())) {
      if (got != 0) sink(owner, data, got);
      continue;
    }
    // The abort ends every other request; what they brought lies past the
    // failed one's gap and goes with them.
    report_stream_failure(link, status);
    failed(owner);
    while (pending > 0) take_oldest(&got);
  }
}

void run_stream(transport_link* link, const std::atomic<bool>& stop, void* owner, stream_sink sink,
                stream_fault failed) {
  if (link->queue != nullptr)
    run_queued_stream(link, *link->queue, stop, owner, sink, failed);
  else
    run_blocking_stream(link, stop, owner, sink, failed);
}

void end_stream_reads(transport_link* link) { ft().abort_pipe(link->handle, stream_pipe); }

// Offset of the first sync pair at a word boundary inside the received
// words, or -1.
int find_sync_pair(const std::uint8_t* data, std::uint32_t received) {
  std::uint32_t words = received / 4;
  for (std::uint32_t w = 0; w + 1 < words; ++w) {
    if (load_u32_le(data + std::size_t{4} * w) == reply_sync_first &&
        load_u32_le(data + std::size_t{4} * w + 4) == reply_sync_second)
      return static_cast<int>(4 * w);
  }
  return -1;
}

bool read_reply(transport_link* link, std::uint8_t* destination, std::uint32_t* length) {
  // The copy may reach past what the read delivered, but never past the
  // scratch area: a read fills at most its first half.
  if (*length > reply_read_size) return false;
  std::uint8_t* scratch = link->reply_scratch;
  std::memset(scratch, 0, reply_scratch_size);
  for (int attempt = 0; attempt < reply_attempts; ++attempt) {
    ULONG received = 0;
    if (read_pipe(link, reply_pipe, scratch, reply_read_size, &received) != FT_OK) continue;
    int at = find_sync_pair(scratch, std::min<ULONG>(received, reply_read_size));
    if (at >= 0) {
      // The asked length is copied whatever the read delivered: the rest
      // comes from the cleared scratch or from an earlier attempt's bytes.
      std::memcpy(destination, scratch + at + 8, *length);
      return true;
    }
  }
  return false;
}

}  // namespace

constinit transport_table transport_ops{};

void transport_register() { publish_table(transport_ops, transport_functions); }

}  // namespace tavik
