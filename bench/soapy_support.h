// The SoapySDR module as the benchmarks use it: made from the build tree
// (TAVIK_SOAPY_MODULE_DIR), one receive stream set up and active, and all of
// it closed again at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <SoapySDR/Device.hpp>
#include <SoapySDR/Logger.hpp>

#include <cstdlib>
#include <exception>

namespace bench {

class module_stream {
public:
  // On failure the benchmark is skipped and device() is null.
  module_stream(benchmark::State& state, SoapySDR::LogLevel log_level, double rate_hz,
                const char* format) {
    setenv("SOAPY_SDR_PLUGIN_PATH", TAVIK_SOAPY_MODULE_DIR, 1);
    SoapySDR::setLogLevel(log_level);
    try {
      device_ = SoapySDR::Device::make("driver=tavik");
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    device_->setSampleRate(SOAPY_SDR_RX, 0, rate_hz);
    stream_ = device_->setupStream(SOAPY_SDR_RX, format);
    device_->activateStream(stream_);
  }
  ~module_stream() {
    if (device_ == nullptr) return;
    device_->deactivateStream(stream_);
    device_->closeStream(stream_);
    SoapySDR::Device::unmake(device_);
  }
  module_stream(const module_stream&) = delete;
  module_stream& operator=(const module_stream&) = delete;

  SoapySDR::Device* device() const { return device_; }
  SoapySDR::Stream* stream() const { return stream_; }

private:
  SoapySDR::Device* device_ = nullptr;
  SoapySDR::Stream* stream_ = nullptr;
};

}  // namespace bench
