// The receiver backend's table, and its device lifecycle: open, close, the
// command thread, the serial number and the configuration exchange.
#include "tavik/backend/backend.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "platform/os.h"
#include "tavik/api/publish.h"
#include "tavik/backend/backend_internal.h"
#include "tavik/backend/description.h"
#include "tavik/codec/console.h"
#include "tavik/transport/transport.h"

namespace tavik {

namespace {

bool open(char name[SDR_TEXT_LEN], dev_ctx** ctx_out);
void close(dev_ctx* ctx);
bool read_serial(dev_ctx* ctx, char serial[SDR_TEXT_LEN]);
const std::uint8_t* config_transfer(dev_ctx* ctx, const std::uint8_t* block);

constexpr backend_ops backend_functions = {
    open,               //  0
    close,              //  1
    set_frequency,      //  2
    set_option,         //  3
    set_sample_rate,    //  4
    set_attenuation,    //  5
    set_gain,           //  6
    set_gain_stage,     //  7
    start_stream,       //  8
    stop_stream,        //  9
    read_samples,       // 10
    get_status,         // 11
    read_serial,        // 12
    get_stream_format,  // 13
    get_caps,           // 14
    sample_rate_at,     // 15
    config_transfer,    // 16
};

constexpr char device_name[] = "tavik_441_7";
constexpr std::uint32_t reply_length = packet_size;
constexpr std::size_t serial_offset = packet_payload_offset;  // u64 in the reply

bool ring_usable(const ring_buffer* ring) { return ring != nullptr && ring->storage != nullptr; }

// Releases what open took, in the reverse order; every part may be missing.
void release(dev_ctx* ctx) {
  transport_ops.close_device(ctx);
  if (ctx->sample_ring != nullptr) ring_ops.rb_destroy(ctx->sample_ring);
  if (ctx->cmd_ring != nullptr) ring_ops.rb_destroy(ctx->cmd_ring);
  if (ctx->cmd_lock != nullptr) os::mutex_close(ctx->cmd_lock);
  delete ctx;
}

// The kind of a command that is never superseded (start, stop, hello,
// serial, configuration).
constexpr std::size_t not_a_setter = setter_kinds;

// The setter kind of a command code, or not_a_setter.
std::size_t setter_kind(std::uint32_t code) {
  for (std::size_t i = 0; i < std::size(setter_codes); ++i) {
    if (code == setter_codes[i]) return 2 * i;
    if (code == (setter_codes[i] | cmd::alternate_form)) return 2 * i + 1;
  }
  return not_a_setter;
}

// Whether a later packet of the same setter kind has been queued behind the
// packet with this number.
bool superseded(const dev_ctx* ctx, const std::uint8_t* packet, std::uint64_t number) {
  const std::size_t kind = setter_kind(load_u32_le(packet + packet_code_offset));
  return kind != not_a_setter && ctx->newest_setter[kind].load() > number;
}

// Drains the command ring to the OUT pipe, one written packet per pass;
// superseded packets are taken on the way without a write or a pause.
void cmd_thread(void* raw) {
  auto* ctx = static_cast<dev_ctx*>(raw);
  while (!ctx->cmd_worker.stop.load()) {
    std::uint8_t packet[packet_size];
    // Packets leave in the order queued, so the k-th taken is number k.
    while (ring_ops.rb_read(ctx->cmd_ring, packet_size, packet)) {
      const bool live = !superseded(ctx, packet, ctx->commands_done.load());
      // A failed write has printed why; the packet is gone either way.
      if (live) transport_ops.write_command(ctx, packet, static_cast<std::uint8_t>(packet_size));
      ctx->commands_done.fetch_add(1);
      if (live) break;
    }
    os::sleep_ms(cmd_period_ms);
  }
  ctx->cmd_worker.running.store(false);
}

bool open(char name[SDR_TEXT_LEN], dev_ctx** ctx_out) {
  console_print("looking for mq4417...\n");
  transport_ops.show_versions();
  if (!transport_ops.list_devices()) return false;
  if (!transport_ops.configure_chip(1, 0)) return false;

  auto* ctx = new (std::nothrow) dev_ctx{};
  if (ctx == nullptr) return false;
  if (!transport_ops.open_device(ctx)) {
    console_print("create device failed!\n");
    ctx->ft_handle = nullptr;
    release(ctx);
    return false;
  }
  ctx->sample_ring = ring_ops.rb_create(ring_capacity);
  ctx->cmd_ring = ring_ops.rb_create(ring_capacity);
  ctx->cmd_lock = os::mutex_create();
  // Out of memory: give back the device and whatever was allocated.
  if (!ring_usable(ctx->sample_ring) || !ring_usable(ctx->cmd_ring) || ctx->cmd_lock == nullptr) {
    release(ctx);
    return false;
  }

  *ctx_out = ctx;
  std::memset(name, 0, SDR_TEXT_LEN);
  std::memcpy(name, device_name, sizeof device_name);
  // The status and the thread flags start cleared with the context.
  if (!os::start_worker(ctx->cmd_worker, cmd_thread, ctx, worker_stack_bytes))
    console_print("create cmd thread failed!\n");
  command_lock hold(ctx);
  queue_command(ctx, cmd::hello, nullptr, 0);
  return true;
}

void close(dev_ctx* ctx) {
  // The dev_ctx must outlive its stream thread: end a stream still running.
  if (ctx->stream_worker.running.load()) stop_stream(ctx, 1);
  {
    command_lock hold(ctx);
    // Written straight to the pipe: it may overtake packets still queued.
    codec_ops.encode_command(cmd::goodbye, nullptr, 0, ctx->cmd_buf,
                             static_cast<std::uint8_t>(packet_size));
    transport_ops.write_command(ctx, ctx->cmd_buf, static_cast<std::uint8_t>(packet_size));
  }
  os::stop_worker(ctx->cmd_worker, stop_poll_ms);
  release(ctx);
}

bool read_serial(dev_ctx* ctx, char serial[SDR_TEXT_LEN]) {
  command_lock hold(ctx);
  queue_command(ctx, cmd::read_serial, nullptr, 0);
  std::uint32_t length = reply_length;
  if (!transport_ops.read_reply(ctx, ctx->reply_buf, &length)) return false;
  const std::uint8_t* at = ctx->reply_buf + serial_offset;
  const unsigned long long number = std::uint64_t{load_u32_le(at + 4)} << 32 | load_u32_le(at);
  std::snprintf(serial, SDR_TEXT_LEN, "%llx", number);
  return true;
}

const std::uint8_t* config_transfer(dev_ctx* ctx, const std::uint8_t* block) {
  command_lock hold(ctx);
  queue_command(ctx, cmd::config_transfer, block,
                static_cast<std::uint8_t>(cmd::config_block_size));
  std::uint32_t length = reply_length;
  if (!transport_ops.read_reply(ctx, ctx->reply_buf, &length)) return nullptr;
  // Owned by the device: valid until its next reply.
  return ctx->reply_buf + packet_payload_offset;
}

}  // namespace

bool queue_command(dev_ctx* ctx, std::uint32_t code, const std::uint8_t* payload,
                   std::uint8_t payload_length) {
  codec_ops.encode_command(code, payload, payload_length, ctx->cmd_buf,
                           static_cast<std::uint8_t>(packet_size));
  // cmd_thread takes whole packets only, so a packet that does not fit whole
  // is refused rather than cut. A ring with no room at all is left to
  // rb_write, which reports it.
  std::uint32_t free = ctx->cmd_ring->free_space.load();
  if (free != 0 && free < packet_size) return false;
  if (!ring_ops.rb_write(ctx->cmd_ring, static_cast<std::uint32_t>(packet_size), ctx->cmd_buf))
    return false;
  // Stored once the packet is in the ring, so cmd_thread never drops an
  // older packet before the one that replaces it can be taken.
  const std::size_t kind = setter_kind(code);
  if (kind != not_a_setter) ctx->newest_setter[kind].store(ctx->commands_queued);
  ++ctx->commands_queued;
  return true;
}

void wait_commands_sent(dev_ctx* ctx) {
  // Nothing else is queued meanwhile: the caller holds the command lock.
  while (ctx->cmd_worker.running.load() && ctx->commands_done.load() < ctx->commands_queued)
    os::sleep_ms(stop_poll_ms);
}

constinit backend_ops backend_template{};

void backend_register() {
  transport_register();
  publish_table(backend_template, backend_functions);
}

}  // namespace tavik
