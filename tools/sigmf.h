// A SigMF recording: NAME.sigmf-data with the samples as ci16_le and
// NAME.sigmf-meta describing them.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/sample_file.h"
#include "tools/sample_queue.h"

namespace tavik_rx {

struct sigmf_description {
  double sample_rate_hz = 0;
  std::uint64_t frequency_hz = 0;  // the LO of the one capture segment
  std::string datetime;            // RFC 3339, UTC
  std::string hw;
  std::string description;       // left out when empty
  std::vector<sample_gap> gaps;  // one annotation each
  // The frequency correction the receiver was tuned with (tavik:ppm); the
  // frequency stays the one asked for, the true centre of the samples.
  std::optional<double> correction_ppm = std::nullopt;
};

// The metadata document, formatted for reading.
std::string sigmf_meta_text(const sigmf_description& d);

// "2026-12-22T01:23:45Z".
std::string rfc3339_utc(std::time_t t);

class sigmf_recording {
public:
  // Creates the data file and writes the metadata at once, so an unwritable
  // place is known before the capture starts and the recording is valid from
  // then on; throws tool_failure(output).
  sigmf_recording(const std::string& base_name, const sigmf_description& d);
  sigmf_recording(const sigmf_recording&) = delete;
  sigmf_recording& operator=(const sigmf_recording&) = delete;

  sample_file& data() { return *data_; }
  // Replaces the metadata whole: it is written beside and renamed over the
  // old, so the file always holds a complete document, even if the program
  // is killed. Empty, or the error naming the file.
  std::string write_meta(const sigmf_description& d);
  // Flushes and closes the data file; empty, or the error naming it.
  std::string finish_data();
  std::string data_path() const { return base_ + ".sigmf-data"; }
  std::string meta_path() const { return base_ + ".sigmf-meta"; }

private:
  std::string base_;
  std::unique_ptr<sample_file> data_;
};

}  // namespace tavik_rx
