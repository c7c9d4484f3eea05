// The library's only contact with the receiver's USB link: the FT60x bridge
// driven through D3XX.
#pragma once

#include <cstdint>

#include "tavik/api/tavik.h"

namespace tavik {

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

// Every operation prints its own console lines, and none keeps state between
// calls but the device's handle and reply scratch in dev_ctx. Calls on one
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
  // Opens bridge `index` into ctx->ft_handle and bounds the reply pipe's
  // reads to 50 ms. False when the bridge cannot be opened (it is open
  // elsewhere, or gone).
  bool (*open_device)(dev_ctx* ctx, std::uint32_t index);
  // One synchronous write of the packet to the command pipe, blocking up to
  // the pipe's 5 s. On failure the pipe is aborted, the status printed and
  // false returned; nothing is retried.
  bool (*write_command)(dev_ctx* ctx, const std::uint8_t* packet, std::uint8_t length);
  // One read of the stream pipe, blocking until the buffer is full, the
  // receiver ends the transfer (a short read, possibly of 0 bytes: still
  // true) or the read's timeout passes (5 s; 1 s on Linux, where a timeout
  // after some bytes is that short read). On failure the pipe is aborted and
  // false returned.
  // length: in, the buffer's size; out, the bytes received, never more than
  // the buffer (also on failure).
  bool (*read_stream)(dev_ctx* ctx, std::uint8_t* buffer, std::uint32_t* length);
  // Searches the reply pipe for the next reply (the two sync words at a word
  // boundary) over up to 101 reads, each bounded to 50 ms: a silent receiver
  // fails after about 5 s. Delivers *length bytes of the reply that follows
  // the sync words (at most 2048; larger asks fail at once); *length is not
  // changed. Bytes past what the read delivered come from the device's
  // scratch area (cleared when the search starts), never from outside it.
  bool (*read_reply)(dev_ctx* ctx, std::uint8_t* destination, std::uint32_t* length);

  // Reads the stream pipe until ctx->stream_worker.stop is set and every read
  // in flight has ended, handing each piece of the stream to sink in stream
  // order. Where the transport keeps several requests queued (on Windows;
  // on Linux when TAVIK_QUEUED_READS=1 was set at open) it keeps them so
  // until the stop; elsewhere it makes one read at a time, as read_stream
  // does. A failed read prints read_stream's lines once, aborts the pipe
  // (ending every other request), calls failed, and reading goes on. A read
  // ended by end_stream_reads after the stop is no failure: it hands over
  // what it brought.
  void (*run_stream)(dev_ctx* ctx, void (*sink)(dev_ctx*, const std::uint8_t*, std::uint32_t),
                     void (*failed)(dev_ctx*));
  // Ends the stream pipe's reads in flight, for a stop whose command the
  // receiver has been sent; the stopper calls it until run_stream returns,
  // since a read may begin just after a call.
  void (*end_stream_reads)(dev_ctx* ctx);
  // Closes what open_device opened: the handle, and the requests made for
  // the stream. No stream runs.
  void (*close_device)(dev_ctx* ctx);
  // D3XX's versions of the driver and of the library, unpacked as
  // show_versions prints them; false, with *out zero, when D3XX cannot be
  // loaded or does not say. No console line.
  bool (*driver_version)(tavik_version* out);
  bool (*library_version)(tavik_version* out);
};

extern constinit transport_table transport_ops;

void transport_register();

}  // namespace tavik
