// What the backend's files share: the operations that backend.cpp puts in the
// table, and the one way a command packet is sent.
#pragma once

#include <cstdint>

#include "tavik/api/tavik.h"
#include "tavik/backend/dev_ctx.h"
#include "tavik/base/console.h"

namespace tavik {

inline constexpr std::size_t worker_stack_bytes = std::size_t{64} * 1024;
inline constexpr std::uint32_t stop_poll_ms = 10;
inline constexpr std::uint32_t cmd_period_ms = 10;

// Holds the device's command lock for a scope: every sender encodes into the
// one cmd_buf, and the two that read a reply share reply_buf, so senders of
// one device run one at a time. It is held from the encoding until the
// packet is queued; by read_serial and config_transfer until their reply is
// taken; by start_stream and stop_stream throughout, so a start can never see
// the thread of a stop in progress as still serving the device. It also
// keeps the command ring's producers apart (the ring takes one writer at a
// time). read_samples and get_status take no lock: the sample ring has its
// own mutex and the status is an atomic. The lines printed under it reach a
// program's log function once it is released, so that the function may call
// a command slot of the device.
class command_lock {
public:
  explicit command_lock(dev_ctx* ctx) : guard_(ctx->cmd_lock) {}

private:
  console_hold lines_;  // declared first: it ends after the mutex is released
  os::mutex_guard guard_;
};

// Encodes a packet into cmd_buf and queues it on cmd_ring, whole or not at
// all. The caller holds the command lock.
bool queue_command(dev_ctx* ctx, std::uint32_t code, const std::uint8_t* payload,
                   std::uint8_t payload_length);
// Returns once cmd_thread has written (or failed to write) every packet
// queued so far, or at once when it does not run. The caller holds the
// command lock.
void wait_commands_sent(dev_ctx* ctx);

// Streaming (stream.cpp).
void start_stream(dev_ctx* ctx, std::uint8_t selector);
void stop_stream(dev_ctx* ctx, std::uint8_t selector);
bool read_samples(dev_ctx* ctx, void* destination, std::uint32_t length);
std::uint32_t get_status(dev_ctx* ctx);

// Control commands (control.cpp).
bool set_frequency(std::uint64_t hz, dev_ctx* ctx, std::uint8_t selector);
bool set_option(std::uint8_t value, dev_ctx* ctx, std::uint8_t selector);
bool set_sample_rate(std::uint32_t hz, dev_ctx* ctx, std::uint8_t selector);
bool set_attenuation(std::uint8_t value, dev_ctx* ctx, std::uint8_t selector);
bool set_gain(std::uint8_t value, dev_ctx* ctx, std::uint8_t selector);
bool set_gain_stage(std::uint8_t level, dev_ctx* ctx, std::uint8_t selector);

// A nonzero selector sends the base code, zero its alternate form.
constexpr std::uint32_t select_code(std::uint32_t base, std::uint8_t selector) {
  return selector != 0 ? base : base | cmd::alternate_form;
}

}  // namespace tavik
