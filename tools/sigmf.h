// A SigMF recording: NAME.sigmf-data with the samples as ci16_le and
// NAME.sigmf-meta describing them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "tools/sample_file.h"

namespace tavik_rx {

struct sigmf_description {
  double sample_rate_hz = 0;
  std::uint64_t frequency_hz = 0;  // the LO of the one capture segment
  std::string datetime;            // RFC 3339, UTC
  std::string hw;
  std::string description;         // left out when empty
};

// The metadata document, formatted for reading.
std::string sigmf_meta_text(const sigmf_description& d);

// "2026-12-22T01:23:45Z".
std::string rfc3339_utc(std::time_t t);

class sigmf_recording {
public:
  // Creates both files at once, so an unwritable place is known before the
  // capture starts; throws tool_failure(output).
  explicit sigmf_recording(const std::string& base_name);
  ~sigmf_recording();
  sigmf_recording(const sigmf_recording&) = delete;
  sigmf_recording& operator=(const sigmf_recording&) = delete;

  sample_file& data() { return *data_; }
  // Closes the data file and writes the metadata; throws tool_failure(output).
  void finish(const sigmf_description& d);
  std::string data_path() const { return base_ + ".sigmf-data"; }
  std::string meta_path() const { return base_ + ".sigmf-meta"; }

private:
  std::string base_;
  std::unique_ptr<sample_file> data_;
  std::FILE* meta_ = nullptr;
};

}  // namespace tavik_rx
