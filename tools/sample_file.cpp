#include "tools/sample_file.h"

#include <cerrno>
#include <cstring>

#include "tools/failure.h"

namespace tavik_rx {

namespace {
constexpr std::size_t file_buffer_bytes = 1 << 20;
}

sample_file::sample_file(const std::string& path) : owned_(true), name_(path) {
  stream_ = std::fopen(path.c_str(), "wb");
  if (stream_ == nullptr)
    throw tool_failure(exit_code::output, "cannot write " + path + ": " + error_text(errno));
  std::setvbuf(stream_, nullptr, _IOFBF, file_buffer_bytes);
}

sample_file::sample_file(std::FILE* stream, std::string name)
    : stream_(stream), name_(std::move(name)) {}

sample_file::~sample_file() {
  if (owned_ && stream_ != nullptr) std::fclose(stream_);
}

bool sample_file::take(const std::uint8_t* samples, std::size_t count) noexcept {
  std::size_t size = count * bytes_per_sample;
  if (std::fwrite(samples, 1, size, stream_) != size) {
    closed_by_reader_ = errno == EPIPE;
    error_ = "writing " + name_ + " failed: " + error_text(errno);
    return false;
  }
  bytes_ += size;
  return true;
}

bool sample_file::finish() {
  if (stream_ == nullptr) return error_.empty();
  bool ok = std::fflush(stream_) == 0;
  if (owned_) {
    ok = std::fclose(stream_) == 0 && ok;
    stream_ = nullptr;
  }
  if (!ok && error_.empty()) {
    closed_by_reader_ = errno == EPIPE;
    error_ = "writing " + name_ + " failed: " + error_text(errno);
  }
  return ok;
}

}  // namespace tavik_rx
