// The chip configuration policy on any 152-byte record stored in the bridge:
// the input is cut or zero-padded to one record. Whatever the chip held,
// configuring changes only the FIFO fields, and configuring again writes
// nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "d3xx/d3xx.h"
#include "sim/sim_control.h"
#include "tavik/transport/transport.h"

namespace {

constexpr std::size_t fifo_first = offsetof(FT_60XCONFIGURATION, FIFOClock);
constexpr std::size_t fifo_end = offsetof(FT_60XCONFIGURATION, GpioAndFlash);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The policy reports each change it makes on standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  tavik::transport_register();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto before = std::make_unique<std::uint8_t[]>(SIM_CONFIG_SIZE);
  auto after = std::make_unique<std::uint8_t[]>(SIM_CONFIG_SIZE);
  if (size != 0) std::memcpy(before.get(), data, std::min<std::size_t>(size, SIM_CONFIG_SIZE));
  sim_reset();
  if (!sim_set_chip_config(0, before.get())) std::abort();

  if (!tavik::transport_ops.configure_chip(0, tavik::fifo_mode_ft600, tavik::fifo_clock_100mhz))
    std::abort();
  if (!sim_get_chip_config(0, after.get())) std::abort();
  if (std::memcmp(before.get(), after.get(), fifo_first) != 0 ||
      std::memcmp(before.get() + fifo_end, after.get() + fifo_end, SIM_CONFIG_SIZE - fifo_end) != 0)
    std::abort();

  const std::uint32_t writes = sim_chip_config_writes(0);
  if (!tavik::transport_ops.configure_chip(0, tavik::fifo_mode_ft600, tavik::fifo_clock_100mhz))
    std::abort();
  if (sim_chip_config_writes(0) != writes) std::abort();
  return 0;
}
