// Streaming: stream_thread fills the sample ring from the stream pipe while
// streaming runs; read_samples hands whole requests out of it.
#include "platform/os.h"
#include "tavik/backend/backend_internal.h"
#include "tavik/base/console.h"
#include "tavik/transport/transport.h"

namespace tavik {

namespace {

void to_ring(void* owner, const std::uint8_t* data, std::uint32_t length) {
  auto* ctx = static_cast<dev_ctx*>(owner);
  ctx->stream_bytes.fetch_add(length, std::memory_order_relaxed);
  ring_ops.rb_write(ctx->sample_ring, length, data);
}

void stream_failed(void* owner) {
  static_cast<dev_ctx*>(owner)->status.store(SDR_STATUS_STREAM_FAILED);
}

void stream_thread(void* raw) {
  auto* ctx = static_cast<dev_ctx*>(raw);
  // The receiver streams from the moment its start is written, and at
  // 40 MS/s the device holds half a millisecond: the first reads are
  // made as soon as cmd_thread has written it, not a sleep later.
  while (ctx->cmd_worker.running.load() && ctx->commands_done.load() < ctx->stream_after_command &&
         !ctx->stream_worker.stop.load())
    os::sleep_ms(0);
  transport_ops.run_stream(&ctx->link, ctx->stream_worker.stop, ctx, to_ring, stream_failed);
  ctx->stream_worker.running.store(false);
}

}  // namespace

// Both start and stop hold the command lock throughout, so that a start can
// never see the thread of a stop in progress as still serving the device.
void start_stream(dev_ctx* ctx, std::uint8_t selector) {
  command_lock hold(ctx);
  queue_command(ctx, select_code(cmd::start_stream, selector), nullptr, 0);
  // The receiver streams only once it has the start: a first read begun
  // before the start has left could wait out the pipe's timeout and fail,
  // so a new stream thread reads only once the start is written. Waiting
  // here too makes the start a fence, as the stop is: no setter queued
  // after it can supersede one queued before it.
  if (!ctx->stream_worker.running.load()) {
    ctx->stream_after_command = ctx->commands_queued;
    // The counts are the new stream's, from its start.
    ctx->stream_bytes.store(0);
    ctx->stream_bytes_lost_before.store(ring_ops.bytes_refused(ctx->sample_ring));
    if (!os::start_worker(ctx->stream_worker, stream_thread, ctx, worker_stack_bytes))
      console_warning("create thread failed!\n");
  }
  wait_commands_sent(ctx);
}

void stop_stream(dev_ctx* ctx, std::uint8_t selector) {
  command_lock hold(ctx);
  queue_command(ctx, select_code(cmd::stop_stream, selector), nullptr, 0);
  // Once the receiver has the stop, the reads in flight are ended instead
  // of waited out (at low rates a read can take a second, with libftd3xx
  // 1.1 its whole timeout); what they brought still reaches the ring. The
  // goodbye that close writes straight to the pipe comes after the stop.
  wait_commands_sent(ctx);
  os::worker& w = ctx->stream_worker;
  if (w.running.load()) w.stop.store(true);
  while (w.running.load()) {
    transport_ops.end_stream_reads(&ctx->link);
    os::sleep_ms(stop_poll_ms);
  }
  os::join_worker(w, stop_poll_ms);
}

bool read_samples(dev_ctx* ctx, void* destination, std::uint32_t length) {
  return ring_ops.rb_read(ctx->sample_ring, length, destination);
}

std::uint32_t get_status(dev_ctx* ctx) { return ctx->status.load(); }

}  // namespace tavik
