// The plug-in as the stream benchmarks drive it: loaded through host/, the
// receiver opened and streaming at 100 MHz, every block shown to a sink on
// the plug-in's streaming thread while counting is on.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "bench/bench_support.h"
#include "host/extio_host.h"

namespace bench {

// The plug-in's setting "I/Q order", by index.
inline constexpr std::int32_t iq_order_setting = 7;

class plugin_stream {
public:
  using sink = std::function<void(const std::uint8_t* data, std::int32_t samples)>;

  // Loads the plug-in and starts the receiver at the rate of `rate_index`,
  // the samples in the I/Q order named (the plug-in's setting text; null:
  // its default); false, with the benchmark skipped, when either fails.
  bool start(benchmark::State& state, std::int32_t rate_index, sink on_block,
             const char* iq_order = nullptr) {
    std::string error;
    if (!host::load(EXTIO_PLUGIN_PATH, plugin_, &error)) {
      state.SkipWithError(error.c_str());
      return false;
    }
    loaded_ = true;
    // Runs on the plug-in's streaming thread, under the recorder's lock.
    recorder_.set_sink(
        [this, on_block = std::move(on_block)](const std::uint8_t* data, std::int32_t samples) {
          if (counting_.load(std::memory_order_relaxed)) on_block(data, samples);
        });
    recorder_.install(plugin_);
    char name[16] = {};
    char model[16] = {};
    std::int32_t hw_type = 0;
    if (iq_order != nullptr) plugin_.fn.ExtIoSetSetting(iq_order_setting, iq_order);
    if (!plugin_.fn.InitHW(name, model, &hw_type) || plugin_.fn.StartHW(100'000'000) < 0) {
      state.SkipWithError("no emulated receiver");
      return false;
    }
    streaming_ = true;
    plugin_.fn.ExtIoSetSrate(rate_index);
    return true;
  }

  void count(bool on) { counting_.store(on); }
  // Changes the rate while streaming, as a host's rate menu does.
  void set_rate(std::int32_t rate_index) { plugin_.fn.ExtIoSetSrate(rate_index); }

  // Stops and unloads the plug-in: once it returns, the sink is no longer
  // called, so what it counted may be read.
  void finish() {
    if (!loaded_) return;
    if (streaming_) plugin_.fn.StopHW();
    plugin_.fn.CloseHW();
    recorder_.detach();
    host::unload(plugin_);
    loaded_ = streaming_ = false;
  }

  plugin_stream() = default;
  ~plugin_stream() { finish(); }
  plugin_stream(const plugin_stream&) = delete;
  plugin_stream& operator=(const plugin_stream&) = delete;

private:
  own_settings_folder settings_;  // first made, last gone
  host::plugin plugin_;
  host::recorder recorder_;
  std::atomic<bool> counting_{false};
  bool loaded_ = false;
  bool streaming_ = false;
};

}  // namespace bench
