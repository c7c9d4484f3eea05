// A fresh plug-in for each test, loaded through host/ exactly as a host
// program loads it, in front of a freshly reset emulated receiver.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/extio_host.h"
#include "sim/sim_control.h"
#include "support/receiver_log.h"
#include "support/settings_file.h"
#include "support/test_support.h"

namespace test_support {

inline constexpr std::chrono::milliseconds generous = std::chrono::seconds(30);

class plugin_fixture : public testing::Test {
protected:
  void SetUp() override {
    use_fresh_settings_folder();
    sim_reset();
    sim_set_pipe_timeout_ms(2000);
    std::string error;
    ASSERT_TRUE(host::load(EXTIO_PLUGIN_PATH, plugin_, &error)) << error;
    fn = plugin_.fn;
    ASSERT_TRUE(plugin_.missing.empty()) << plugin_.missing.front();
  }

  void TearDown() override {
    if (plugin_.library != nullptr) {
      // The host's duty before unloading: close the device.
      if (fn.CloseHW != nullptr) captured_stdout([&] { fn.CloseHW(); });
      recorder_.detach();
      host::unload(plugin_);
    }
    EXPECT_EQ(sim_get_call_counts().open_handles, 0u) << "the device was left open";
    sim_reset();
  }

  void install_recorder() { recorder_.install(plugin_); }

  // InitHW with the host's usual buffers; the library's lines are returned.
  std::string init_hw(bool* result = nullptr) {
    bool ok = false;
    std::string out = captured_stdout([&] { ok = fn.InitHW(name_, model_, &hw_type_); });
    if (result != nullptr) *result = ok;
    return out;
  }

  // Waits until the receiver has got n packets in all.
  static bool received(std::uint32_t n) { return sim_wait_packets(n, 30000); }

  host::plugin plugin_;
  host::extio_exports fn;
  host::recorder recorder_;
  char name_[16] = {};
  char model_[16] = {};
  std::int32_t hw_type_ = -99;
};

}  // namespace test_support
