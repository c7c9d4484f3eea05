#include "tools/sample_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/failure.h"
#include "tools/process_streams.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tavik_rx {

namespace {

// The most one call hands over: Windows counts in an int.
constexpr std::size_t largest_write = std::size_t{1} << 30;

// One write call: the bytes it took, or -1 with errno set.
long long write_some(int fd, const std::uint8_t* data, std::size_t size) {
  const std::size_t n = std::min(size, largest_write);
#if defined(_WIN32)
  return _write(fd, data, static_cast<unsigned>(n));
#else
  return ::write(fd, data, n);
#endif
}

int descriptor(std::FILE* stream) {
#if defined(_WIN32)
  return _fileno(stream);
#else
  return fileno(stream);
#endif
}

}  // namespace

sample_file::sample_file(const std::string& path) : owned_(true), name_(path) {
  stream_ = open_for_writing(path);
  if (stream_ == nullptr)
    throw tool_failure(exit_code::output, "cannot write " + path + ": " + error_text(errno));
}

sample_file::sample_file(std::FILE* stream, std::string name)
    : stream_(stream), name_(std::move(name)) {
  // Nothing of ours may wait in the stream's buffer behind the samples.
  std::fflush(stream_);
}

sample_file::~sample_file() {
  if (owned_ && stream_ != nullptr) std::fclose(stream_);
}

bool sample_file::take(const std::uint8_t* samples, std::size_t count) noexcept {
  const int fd = descriptor(stream_);
  const std::uint8_t* data = samples;
  std::size_t left = count * bytes_per_sample;
  while (left > 0) {
    const long long n = write_some(fd, data, left);
    if (n > 0) {
      bytes_ += static_cast<std::uint64_t>(n);
      data += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    // Only the writer's wake-up interrupts a write, and only once the
    // capture is stopping: a signal is no failure of the output.
    if (n < 0 && errno == EINTR) {
      interrupted_ = true;
      return false;
    }
    const int failure = n < 0 ? errno : EIO;
    closed_by_reader_ = failure == EPIPE;
    error_ = "writing " + name_ + " failed: " + error_text(failure);
    return false;
  }
  return true;
}

bool sample_file::finish() {
  if (stream_ == nullptr || !owned_) return error_.empty();
  const bool ok = std::fclose(stream_) == 0;
  stream_ = nullptr;
  if (!ok && error_.empty()) {
    closed_by_reader_ = errno == EPIPE;
    error_ = "writing " + name_ + " failed: " + error_text(errno);
  }
  return ok && error_.empty();
}

}  // namespace tavik_rx
