// The capture itself: start the stream, queue every block the plug-in
// delivers and hand the queue's samples to the consumers on a writer thread,
// until enough samples are written, a signal asks to stop, the plug-in
// reports a stream fault, the stream stalls or an output fails; then stop.
// Progress goes to standard error about once a second.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/receiver_session.h"
#include "tools/sample_consumer.h"
#include "tools/sample_queue.h"

namespace tavik_rx {

// What the recording's description follows while the capture runs.
struct capture_state {
  std::int64_t tuned_lo_hz = 0;
  std::vector<sample_gap> gaps;
};

struct capture_plan {
  std::uint64_t lo_hz = 0;
  std::optional<std::uint64_t> samples;  // none: until a signal ends it
  // The measure of achieved_rate starts with the first block that comes
  // this long after the stream's first: a stream that took long to start
  // first hands over the samples it made meanwhile, which would count as
  // more than its rate.
  double settle_seconds = 0;
  // Ends the capture once the measure has run this long, and a block has
  // come after its first.
  std::optional<double> stream_seconds;
  bool progress = true;           // the line on standard error once a second
  double timeout_s = 10;          // longest wait for the next block
  std::size_t queue_samples = 0;  // tavik-rx's own buffer
  std::vector<sample_consumer*> consumers;
  // Called on the capturing thread once the stream runs and then whenever
  // the gaps change; a non-empty result (a write error) ends the capture.
  std::function<std::string(const capture_state&)> on_change;
};

struct capture_result {
  std::uint64_t samples = 0;  // written to the consumers
  double seconds = 0;         // from the start of the stream to its stop
  double achieved_rate = 0;   // samples per second from the first block to the last
  // What achieved_rate is made of: the samples the plug-in delivered after
  // the first block measured (kept or dropped), and the time from that block
  // to the last.
  std::uint64_t delivered = 0;
  double delivery_seconds = 0;
  std::uint64_t dropped = 0;       // of the delivered ones, lost in tavik-rx's own buffer
  std::uint64_t measure_from = 0;  // the samples kept before the first block measured
  int signal = 0;                  // the signal that ended the capture, 0 if none
  bool output_closed = false;      // the reader of an output went away (a closed pipe)
  bool stalled = false;            // no block within the timeout
  bool stream_fault = false;       // the plug-in closed the receiver after a stream fault
  std::vector<sample_gap> gaps;    // samples dropped because the outputs fell behind
  std::string error;               // a consumer's, when one gave up
};

// Takes SIGINT, SIGTERM, SIGHUP and SIGPIPE (where the platform has them)
// from now on: a capture running then, or starting later, ends cleanly
// with its recording complete.
void catch_interrupts();
// "SIGTERM" for the signals above.
const char* signal_name(int signal);

capture_result capture(receiver_session& receiver, const capture_plan& plan);

}  // namespace tavik_rx
