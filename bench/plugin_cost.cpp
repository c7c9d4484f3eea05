// Drives the whole stack for a fixed number of blocks with the plug-in set
// to "I first", so that callgrind can count the instructions the plug-in's
// swap spends per 16,384-byte block: the plug-in loaded through host/, the
// emulated receiver streaming the counter pattern in real time, and every
// block checked, swapped back, in the host's callback. scripts/bench.sh runs
// it under callgrind and divides the swap's share by the blocks delivered.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "host/extio_host.h"
#include "sim/sim_control.h"
#include "tavik/api/receiver_profile.h"

namespace {

// 2.5 MS/s, slow enough that the ring never fills while callgrind runs the
// whole process on one core.
constexpr std::int32_t rate_index = 3;
constexpr std::int32_t iq_order_setting = 7;

// Streams `blocks` blocks through the plug-in; false when it cannot start.
bool stream(long blocks, std::uint64_t& lost_samples) {
  bench::quiet_stdout quiet;  // the library's lines
  bench::own_settings_folder settings;
  sim_reset();
  sim_set_content(SIM_CONTENT_COUNTER);
  sim_set_pacing(SIM_PACING_REALTIME);
  host::plugin plugin;
  std::string error;
  if (!host::load(EXTIO_PLUGIN_PATH, plugin, &error)) {
    std::fprintf(stderr, "plugin_cost: %s\n", error.c_str());
    return false;
  }
  // On the plug-in's streaming thread, until `blocks` are taken.
  bench::counter_check check(counter_pattern::halves::swapped);
  std::atomic<long> taken{0};
  host::recorder recorder;
  recorder.set_sink([&](const std::uint8_t* data, std::int32_t samples) {
    if (taken.load() >= blocks) return;
    check.take(data, static_cast<std::uint32_t>(samples) * tavik::bytes_per_sample);
    taken.fetch_add(1);
  });
  recorder.install(plugin);
  char name[16] = {}, model[16] = {};
  std::int32_t hw_type = 0;
  plugin.fn.ExtIoSetSetting(iq_order_setting, "I first");
  const bool started = plugin.fn.InitHW(name, model, &hw_type) && plugin.fn.OpenHW() &&
                       plugin.fn.ExtIoSetSrate(rate_index) == 0 &&
                       plugin.fn.StartHW(100'000'000) > 0;
  if (!started) std::fprintf(stderr, "plugin_cost: no emulated receiver\n");
  while (started && taken.load() < blocks)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  plugin.fn.CloseHW();
  recorder.detach();
  host::unload(plugin);
  lost_samples = check.lost_samples;
  return started;
}

}  // namespace

int main(int argc, char** argv) {
  const long blocks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
  if (blocks <= 0) {
    std::fprintf(stderr, "usage: plugin_cost [blocks]\n");
    return 2;
  }
  std::uint64_t lost = 0;
  if (!stream(blocks, lost)) return 1;
  std::printf("blocks %ld\nlost_samples %llu\n", blocks, static_cast<unsigned long long>(lost));
  return lost == 0 ? 0 : 1;
}
