// The receiver backend's device context: one per open device, owned by the
// backend from open to close.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>

#include "platform/os.h"
#include "tavik/api/receiver_profile.h"
#include "tavik/api/tavik.h"
#include "tavik/codec/codec.h"
#include "tavik/ring/ring.h"
#include "tavik/transport/transport.h"

struct dev_ctx;  // declared by the public header; defined here, at global scope

namespace tavik {

// The sample ring is the buffer read_samples takes from; the command ring
// has the same size.
inline constexpr std::uint32_t ring_capacity = sample_buffer_size;
// The setters' codes. Each, and each alternate form, is a kind of its own: a
// packet of a kind is superseded by a later packet of the same kind.
inline constexpr std::uint32_t setter_codes[] = {cmd::option, cmd::frequency,   cmd::attenuation,
                                                 cmd::gain,   cmd::sample_rate, cmd::gain_stage};
inline constexpr std::size_t setter_kinds = 2 * std::size(setter_codes);

}  // namespace tavik

struct dev_ctx {
  tavik::transport_link link;  // the bridge, as the transport keeps it
  std::uint8_t cmd_buf[tavik::packet_size];
  std::uint8_t reply_buf[tavik::packet_size];
  tavik::ring_buffer* sample_ring;
  tavik::ring_buffer* cmd_ring;
  std::atomic<std::uint32_t> status;  // 0 healthy, 2 after a failed stream read
  // Packets queued on cmd_ring, and those cmd_thread has since written or
  // failed to write: a sender that must know its packet has left waits for
  // the second to reach the first.
  std::uint64_t commands_queued;  // under cmd_lock
  std::atomic<std::uint64_t> commands_done;
  // Per setter kind, the number (counted from 0 as commands_queued counts)
  // of its newest queued packet: cmd_thread takes an older one of that kind
  // without writing it, so a burst of one setter leaves one packet to write,
  // with the last value, at the last one's place.
  std::atomic<std::uint64_t> newest_setter[tavik::setter_kinds];  // stored under cmd_lock
  // The number of packets queued up to and with the start that began the
  // stream thread: it reads once commands_done has reached it.
  std::uint64_t stream_after_command;
  os::worker stream_worker;  // stream_thread
  os::worker cmd_worker;     // cmd_thread
  // Serialises the device's command senders (see command_lock).
  os::mutex* cmd_lock;
  // Bytes the stream pipe brought since stream_thread last started; those
  // the sample ring could not take are its bytes_refused, counted from the
  // same start (stream_bytes_lost_before: the ring's count then).
  std::atomic<std::uint64_t> stream_bytes;
  std::atomic<std::uint64_t> stream_bytes_lost_before;
  std::uint32_t bridge_index;   // the bridge opened, by its place in the list
  std::uint8_t usb_generation;  // of the bridge opened, as it was listed
  // The receiver's serial number where open has read it to choose the
  // receiver (read_serial then gives it), else empty.
  char known_serial[SDR_TEXT_LEN];
};
