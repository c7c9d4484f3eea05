// The capture itself: start the stream, hand every block to the consumers
// until enough samples came, Ctrl-C was pressed or the stream stalled, then
// stop. Progress goes to standard error about once a second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/receiver_session.h"
#include "tools/sample_consumer.h"

namespace tavik_rx {

struct capture_plan {
  std::uint64_t lo_hz = 0;
  std::optional<std::uint64_t> samples;  // none: until Ctrl-C
  double timeout_s = 10;                 // longest wait for the next block
  std::vector<sample_consumer*> consumers;
};

struct capture_result {
  std::uint64_t samples = 0;
  double seconds = 0;        // from the start of the stream to its stop
  double achieved_rate = 0;  // samples per second from the first block to the last
  bool interrupted = false;  // Ctrl-C
  bool stalled = false;      // no block within the timeout
  std::string error;         // a consumer's, when one gave up
};

// Takes Ctrl-C (SIGINT) from now on: a capture running then, or starting
// later, ends cleanly with its recording complete.
void catch_interrupts();

capture_result capture(receiver_session& receiver, const capture_plan& plan);

}  // namespace tavik_rx
