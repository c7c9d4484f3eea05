// A file of raw ci16_le samples, as the receiver delivers them. Samples go
// straight to the operating system, unbuffered, so that what take() accepted
// is in the file even if the program is killed, and bytes() is what the file
// holds after any failure.
#pragma once

#include <cstdio>
#include <string>

#include "tools/sample_consumer.h"

namespace tavik_rx {

class sample_file : public sample_consumer {
public:
  // Creates (or truncates) the file; throws tool_failure(output) if it cannot.
  explicit sample_file(const std::string& path);
  // Writes to a stream that stays open, such as standard output.
  sample_file(std::FILE* stream, std::string name);
  ~sample_file() override;
  sample_file(const sample_file&) = delete;
  sample_file& operator=(const sample_file&) = delete;

  // False without an error when a signal interrupted a write that could not
  // go on (see interrupted()).
  bool take(const std::uint8_t* samples, std::size_t count) noexcept override;
  std::string error() const override { return error_; }
  bool closed_by_reader() const override { return closed_by_reader_; }
  // A write waited for a reader that took nothing and a signal ended it:
  // the capture is stopping, and this output ends where it stood.
  bool interrupted() const { return interrupted_; }

  // Closes a file of its own; false with error() set if that fails. Call
  // once, after the last take.
  bool finish();
  const std::string& name() const { return name_; }
  std::uint64_t bytes() const { return bytes_; }  // written, also by a take that failed
  std::uint64_t samples() const { return bytes_ / bytes_per_sample; }

private:
  std::FILE* stream_ = nullptr;
  bool owned_ = false;
  std::string name_;
  std::string error_;
  bool closed_by_reader_ = false;
  bool interrupted_ = false;
  std::uint64_t bytes_ = 0;
};

}  // namespace tavik_rx
