// The library's only contact with the receiver's USB link: the FT60x bridge
// driven through D3XX.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "d3xx/d3xx.h"
#include "tavik/api/receiver_profile.h"
#include "tavik/api/tavik.h"

namespace tavik {

inline constexpr std::uint32_t reply_scratch_size = 4096;
inline constexpr std::uint32_t reply_read_size = 2048;  // one read of the reply pipe

struct stream_queue;  // the queued stream requests, the transport's own

// What the transport keeps of one open bridge, and all it touches: the
// backend's device context holds one, zeroed before open_device.
struct transport_link {
  FT_HANDLE handle;                                // from open_device to close_device
  std::uint8_t stream_buf[stream_read_size];       // where blocking stream reads land
  std::uint8_t reply_scratch[reply_scratch_size];  // where read_reply searches, per device
  stream_queue* queue;  // the requests open_device made where reads are queued, else null
  // Bytes per second of the rate last sent to the receiver (0 before any),
  // which sizes the queued requests; the backend stores it.
  std::atomic<std::uint32_t> stream_bytes_per_second;
};

// The bridges one listing found, in the list's order (the index FT_Create
// takes). Bridges past max_bridges are left out.
inline constexpr std::uint32_t max_bridges = 16;
struct listed_bridge {
  bool opened;      // open already: in this process, or in another program
  char serial[17];  // the bridge's own serial text, NUL-terminated
  // The bridge's USB link: 3 SuperSpeed, 2 high speed, 0 neither flag.
  std::uint8_t usb_generation;
};
struct bridge_list {
  std::uint32_t count;
  listed_bridge bridges[max_bridges];
};

// configure_chip's mode_flag and clock_code for the receiver: FT600 mode with
// two channels, the FIFO clocked at 100 MHz.
inline constexpr std::uint8_t fifo_mode_ft600 = 1;
inline constexpr std::uint8_t fifo_clock_100mhz = 0;

// Every operation prints its own console lines, and none keeps state between
// calls but what a device's transport_link holds. Calls on one
// device may run on different threads: open and close call the first four,
// cmd_thread and close write commands, stream_thread alone reads the stream,
// and the reply reads run under the device's command lock. The library's
// tables are filled by transport_register before any call.
struct transport_table {
  // Prints the driver's and the library's versions; nothing on failure.
  void (*show_versions)();
  // Counts and prints the attached bridges; true when at least one is listed.
  // Blocks at least 10 ms: each count attempt is followed by a 10 ms pause,
  // and a failing count is tried up to 100 times. Where listed is given it
  // receives the list (also when it is empty).
  bool (*list_devices)(bridge_list* listed);
  // Opens bridge `index` of the list, writes its stored configuration only
  // when the FIFO fields differ from what the receiver needs (every other
  // byte as the chip has it; a write is followed by a fresh device list), and
  // closes it. mode_flag nonzero: FT600 mode with two channels; zero: FT245,
  // one channel. False when the chip cannot be opened, read or written.
  bool (*configure_chip)(std::uint32_t index, std::uint8_t mode_flag, std::uint8_t clock_code);
  // Opens bridge `index` into link->handle and bounds the reply pipe's
  // reads to 50 ms. False when the bridge cannot be opened (it is open
  // elsewhere, or gone).
  bool (*open_device)(transport_link* link, std::uint32_t index);
  // One synchronous write of the packet to the command pipe, blocking up to
  // the pipe's 5 s. On failure the pipe is aborted, the status printed and
  // false returned; nothing is retried.
  bool (*write_command)(transport_link* link, const std::uint8_t* packet, std::uint8_t length);
  // One read of the stream pipe, blocking until the buffer is full, the
  // receiver ends the transfer (a short read, possibly of 0 bytes: still
  // true) or the read's timeout passes (5 s; 1 s on Linux, where a timeout
  // after some bytes is that short read). On failure the pipe is aborted and
  // false returned.
  // length: in, the buffer's size; out, the bytes received, never more than
  // the buffer (also on failure).
  bool (*read_stream)(transport_link* link, std::uint8_t* buffer, std::uint32_t* length);
  // Searches the reply pipe for the next reply (the two sync words at a word
  // boundary) over up to 101 reads, each bounded to 50 ms: a silent receiver
  // fails after about 5 s. Delivers *length bytes of the reply that follows
  // the sync words (at most 2048; larger asks fail at once); *length is not
  // changed. Bytes past what the read delivered come from the device's
  // scratch area (cleared when the search starts), never from outside it.
  bool (*read_reply)(transport_link* link, std::uint8_t* destination, std::uint32_t* length);

  // Reads the stream pipe until stop is set and every read in flight has
  // ended, handing each piece of the stream to sink, with owner, in stream
  // order. Where the transport keeps several requests queued (on Windows;
  // on Linux where the loaded library has the queued calls, unless
  // TAVIK_QUEUED_READS=0 was set at open) it keeps them so
  // until the stop; elsewhere it makes one read at a time, as read_stream
  // does. A failed read prints read_stream's lines once, aborts the pipe
  // (ending every other request), calls failed, and reading goes on. A read
  // ended by end_stream_reads after the stop is no failure: it hands over
  // what it brought.
  void (*run_stream)(transport_link* link, const std::atomic<bool>& stop, void* owner,
                     void (*sink)(void* owner, const std::uint8_t*, std::uint32_t),
                     void (*failed)(void* owner));
  // Ends the stream pipe's reads in flight, for a stop whose command the
  // receiver has been sent; the stopper calls it until run_stream returns,
  // since a read may begin just after a call.
  void (*end_stream_reads)(transport_link* link);
  // Closes what open_device opened: the handle, and the requests made for
  // the stream. No stream runs.
  void (*close_device)(transport_link* link);
  // D3XX's versions of the driver and of the library, unpacked as
  // show_versions prints them; false, with *out zero, when D3XX cannot be
  // loaded or does not say. No console line.
  bool (*driver_version)(tavik_version* out);
  bool (*library_version)(tavik_version* out);
  // Whether the D3XX library is one that stands in for FTDI's (the emulated
  // bridge); false when D3XX cannot be loaded. No console line.
  bool (*d3xx_emulated)();
};

extern constinit transport_table transport_ops;

void transport_register();

}  // namespace tavik
