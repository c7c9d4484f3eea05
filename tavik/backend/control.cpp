// Control commands: each encodes one packet with the value, unchanged and
// little-endian, as payload and queues it; the result says only whether the
// command ring took it.
#include <algorithm>

#include "tavik/api/receiver_profile.h"
#include "tavik/backend/backend_internal.h"

namespace tavik {

namespace {

template <typename Value>
bool send_value(std::uint32_t code, Value value, dev_ctx* ctx) {
  std::uint8_t payload[sizeof(Value)];
  for (std::size_t i = 0; i < sizeof(Value); ++i)
    payload[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  command_lock hold(ctx);
  return queue_command(ctx, code, payload, static_cast<std::uint8_t>(sizeof(Value)));
}

// The gain stage travels as a code: 40 dB is 0x01, 0 dB is 0xFF, anything
// else (20 dB among them) 0x00.
std::uint8_t gain_stage_code(std::uint8_t level) {
  if (level == 40) return 0x01;
  if (level == 0) return 0xFF;
  return 0x00;
}

}  // namespace

bool set_frequency(std::uint64_t hz, dev_ctx* ctx, std::uint8_t selector) {
  return send_value(select_code(cmd::frequency, selector), hz, ctx);
}

bool set_option(std::uint8_t value, dev_ctx* ctx, std::uint8_t selector) {
  return send_value(select_code(cmd::option, selector), value, ctx);
}

bool set_sample_rate(std::uint32_t hz, dev_ctx* ctx, std::uint8_t selector) {
  const bool queued = send_value(select_code(cmd::sample_rate, selector), hz, ctx);
  // Sizes the stream's queued requests; a rate beyond the receiver's counts as its top.
  if (queued)
    ctx->link.stream_bytes_per_second.store(
        std::min(hz, static_cast<std::uint32_t>(sample_rate_range.max)) * bytes_per_sample);
  return queued;
}

bool set_attenuation(std::uint8_t value, dev_ctx* ctx, std::uint8_t selector) {
  return send_value(select_code(cmd::attenuation, selector), value, ctx);
}

bool set_gain(std::uint8_t value, dev_ctx* ctx, std::uint8_t selector) {
  return send_value(select_code(cmd::gain, selector), value, ctx);
}

// Has no alternate form: the selector is ignored.
bool set_gain_stage(std::uint8_t level, dev_ctx* ctx, std::uint8_t) {
  return send_value(cmd::gain_stage, gain_stage_code(level), ctx);
}

}  // namespace tavik
