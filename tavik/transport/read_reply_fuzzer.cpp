// The reply search on pipe 0x82 against reads of any contents and lengths.
//
// The input scripts up to four reads, each a little-endian u16 head and then
// its bytes: bit 15 makes the read fail, bits 11..0 give its length (cut where
// the input ends). Failing reads follow, so the search ends without waiting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "d3xx/d3xx.h"
#include "sim/sim_control.h"
#include "tavik/transport/transport.h"

namespace {

constexpr int max_reads = 4;
constexpr std::uint16_t fail_bit = 0x8000;
constexpr std::uint16_t length_mask = 0x0FFF;
// More than the transport's attempts; the short pipe timeout covers the rest.
constexpr int trailing_failures = 128;
constexpr std::uint32_t reply_length = 200;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavik::transport_register();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sim_reset();
  sim_set_pipe_timeout_ms(1);
  std::size_t at = 0;
  for (int read = 0; read < max_reads && size - at >= 2; ++read) {
    const auto head = static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
    at += 2;
    if (head & fail_bit) {
      sim_queue_reply_failure(FT_IO_ERROR);
      continue;
    }
    std::size_t length = head & length_mask;
    if (length > size - at) length = size - at;
    sim_queue_reply_read(data + at, static_cast<std::uint32_t>(length));
    at += length;
  }
  for (int i = 0; i < trailing_failures; ++i) sim_queue_reply_failure(FT_TIMEOUT);

  // On the heap, each exactly its size, so that an overrun meets a redzone.
  auto link = std::make_unique<tavik::transport_link>();
  auto reply = std::make_unique<std::uint8_t[]>(reply_length);
  if (!tavik::transport_ops.open_device(link.get(), 0)) std::abort();
  std::uint32_t length = reply_length;
  tavik::transport_ops.read_reply(link.get(), reply.get(), &length);
  if (length != reply_length) std::abort();  // the length is the caller's, never changed
  tavik::transport_ops.close_device(link.get());
  return 0;
}
