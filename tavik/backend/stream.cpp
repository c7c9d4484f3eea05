// Streaming: stream_thread fills the sample ring from the stream pipe while
// streaming runs; read_samples hands whole requests out of it.
#include "platform/os.h"
#include "tavik/backend/backend_internal.h"
#include "tavik/codec/console.h"
#include "tavik/transport/transport.h"

namespace tavik {

namespace {

void stream_thread(void* raw) {
  auto* ctx = static_cast<dev_ctx*>(raw);
  while (!ctx->stream_worker.stop.load()) {
    std::uint32_t length = stream_read_size;
    if (transport_ops.read_stream(ctx, ctx->stream_buf, &length)) {
      // The short read that ends a stream may bring nothing.
      if (length != 0) ring_ops.rb_write(ctx->sample_ring, length, ctx->stream_buf);
    } else {
      ctx->status.store(status_stream_failed);
    }
  }
  ctx->stream_worker.running.store(false);
}

}  // namespace

// Both start and stop hold the command lock throughout, so that a start can
// never see the thread of a stop in progress as still serving the device.
void start_stream(dev_ctx* ctx, std::uint8_t selector) {
  command_lock hold(ctx);
  queue_command(ctx, select_code(cmd::start_stream, selector), nullptr, 0);
  // The receiver streams only once it has the start: a first read begun
  // before the start has left could wait out the pipe's timeout and fail.
  // Waiting also makes the start a fence, as the stop is: no setter queued
  // after it can supersede one queued before it.
  wait_commands_sent(ctx);
  if (ctx->stream_worker.running.load()) return;
  if (!os::start_worker(ctx->stream_worker, stream_thread, ctx, worker_stack_bytes))
    console_print("create thread failed!\n");
}

void stop_stream(dev_ctx* ctx, std::uint8_t selector) {
  command_lock hold(ctx);
  queue_command(ctx, select_code(cmd::stop_stream, selector), nullptr, 0);
  // Ends once stream_thread has finished the read in progress, which the
  // stop command just queued brings to an end.
  os::stop_worker(ctx->stream_worker, stop_poll_ms);
  // A read may end on its own before the stop has left; the goodbye that
  // close writes straight to the pipe must not overtake it.
  wait_commands_sent(ctx);
}

bool read_samples(dev_ctx* ctx, void* destination, std::uint32_t length) {
  return ring_ops.rb_read(ctx->sample_ring, length, destination);
}

std::uint32_t get_status(dev_ctx* ctx) { return ctx->status.load(); }

}  // namespace tavik
