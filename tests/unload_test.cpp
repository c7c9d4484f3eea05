// A host that loads and unloads its libraries again and again: the emulated
// bridge on its own, and the plug-in, which brings tavik and the emulator
// with it. Each round must give back what it took, and a library loaded anew
// starts from power-on. Nothing here links the emulator, so unloading the
// last user unloads it too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "d3xx/d3xx.h"
#include "host/extio_host.h"
#include "platform/os.h"
#include "sim/sim_control.h"
#include "support/settings_file.h"
#include "support/test_support.h"
#include "tavik/api/receiver_profile.h"

namespace {

using test_support::captured_stdout;
using test_support::eventually;

constexpr int rounds = 200;
// The first loads bring in what stays for good (the C++ run-time, the
// loader's own tables), so they are left out of the count.
constexpr int warm_up_rounds = 4;
// The emulator alone used to keep 4 kB a round and 2 MB more after a stream;
// the loader keeps a few tens of bytes a load.
constexpr std::size_t allowed_growth = 64 * 1024;
constexpr std::size_t probe_bytes = 1 << 20;

// Bytes the C heap has handed out and not taken back, where it can tell.
std::optional<std::size_t> heap_in_use() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return std::nullopt;
#endif
}

// Whether heap_in_use sees the program's allocations: under a sanitizer or
// valgrind malloc is theirs, and glibc's counts stand still.
bool heap_is_counted() {
  const std::optional<std::size_t> before = heap_in_use();
  if (!before) return false;
  std::vector<char> probe(probe_bytes, 1);
  const std::optional<std::size_t> during = heap_in_use();
  return during && *during >= *before + probe.size() && probe.back() == 1;
}

// Whether a file of that name is mapped into the program, where that can be read.
std::optional<bool> mapped(const std::string& path) {
#if defined(__linux__)
  const std::string name = path.substr(path.find_last_of('/') + 1);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.size() > name.size() && line.ends_with("/" + name)) return true;
  return false;
#else
  (void)path;
  return std::nullopt;
#endif
}

// Runs warm-up rounds and then `rounds` more, and checks that the heap did not
// grow over the latter. The rounds run wherever the heap cannot be counted.
template <typename Round>
void expect_heap_flat(Round round) {
  for (int n = 0; n < warm_up_rounds; ++n) {
    SCOPED_TRACE(n);
    ASSERT_NO_FATAL_FAILURE(round(n));
  }
  const std::optional<std::size_t> before = heap_in_use();
  for (int n = warm_up_rounds; n < warm_up_rounds + rounds; ++n) {
    round(n);
    if (testing::Test::HasFailure()) {
      ADD_FAILURE() << "in round " << n;
      return;
    }
  }
  const std::optional<std::size_t> after = heap_in_use();
  if (!heap_is_counted() || !before || !after)
    GTEST_SKIP() << "the " << rounds << " rounds ran, but the heap cannot be counted here: "
                 << "malloc is not glibc's (a sanitizer's or valgrind's allocator, or Windows)";
  const std::size_t growth = *after > *before ? *after - *before : 0;
  testing::Test::RecordProperty("heap_growth_bytes", std::to_string(growth));
  EXPECT_LT(growth, allowed_growth)
      << "the heap grew by " << growth << " bytes over " << rounds << " rounds";
}

// The emulator's calls, from a library loaded by path.
struct emulator_library {
  os::library* library = nullptr;
  decltype(&FT_Create) create = nullptr;
  decltype(&FT_Close) close = nullptr;
  decltype(&FT_WritePipe) write_pipe = nullptr;
  decltype(&FT_ReadPipe) read_pipe = nullptr;
  decltype(&sim_set_pacing) set_pacing = nullptr;
  decltype(&sim_get_receiver_state) get_receiver_state = nullptr;
  decltype(&sim_get_call_counts) get_call_counts = nullptr;
};

template <typename Fn>
void resolve(os::library* library, Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(os::library_symbol(library, name));
  ASSERT_NE(slot, nullptr) << name;
}

void load_emulator(emulator_library& lib) {
  lib.library = os::library_load(EMULATOR_LIBRARY);
  ASSERT_NE(lib.library, nullptr) << os::library_error();
  resolve(lib.library, lib.create, "FT_Create");
  resolve(lib.library, lib.close, "FT_Close");
  resolve(lib.library, lib.write_pipe, "FT_WritePipe");
  resolve(lib.library, lib.read_pipe, "FT_ReadPipe");
  resolve(lib.library, lib.set_pacing, "sim_set_pacing");
  resolve(lib.library, lib.get_receiver_state, "sim_get_receiver_state");
  resolve(lib.library, lib.get_call_counts, "sim_get_call_counts");
}

constexpr std::uint32_t pipe_timeout_ms = 30000;
constexpr UCHAR command_pipe = 0x02;
constexpr UCHAR stream_pipe = 0x83;
constexpr std::uint32_t other_rate_hz = 2'000'000;

void send_command(const emulator_library& lib, FT_HANDLE h, std::uint32_t code,
                  std::uint32_t value = 0, std::size_t width = 0) {
  std::vector<std::uint8_t> p(tavik::packet_size, 0);
  const std::uint32_t header = tavik::header_command_type | static_cast<std::uint32_t>(12 + width);
  std::memcpy(&p[4], &header, 4);
  std::memcpy(&p[tavik::packet_code_offset], &code, 4);
  std::memcpy(&p[tavik::packet_payload_offset], &value, width);
  ULONG sent = 0;
#if FT_PIPE_CALLS_TAKE_TIMEOUT
  const FT_STATUS status = lib.write_pipe(h, command_pipe, p.data(), static_cast<ULONG>(p.size()),
                                          &sent, pipe_timeout_ms);
#else
  const FT_STATUS status =
      lib.write_pipe(h, command_pipe, p.data(), static_cast<ULONG>(p.size()), &sent, nullptr);
#endif
  ASSERT_EQ(status, FT_OK);
  ASSERT_EQ(sent, p.size());
}

// One round: load, find it at power-on, change it, and in every fourth round
// stream the radio scene (which makes the emulator's largest tables); unload.
void emulator_round(int n) {
  emulator_library lib;
  ASSERT_NO_FATAL_FAILURE(load_emulator(lib));
  sim_receiver_state rx{};
  lib.get_receiver_state(&rx);
  EXPECT_EQ(rx.sample_rate_hz, SIM_DEFAULT_SAMPLE_RATE) << "the last round's rate is still set";
  EXPECT_EQ(lib.get_call_counts().create, 0u) << "the last round's calls are still counted";

  FT_HANDLE h = nullptr;
  ASSERT_EQ(lib.create(nullptr, FT_OPEN_BY_INDEX, &h), FT_OK);
  send_command(lib, h, tavik::cmd::sample_rate, other_rate_hz, 4);
  if (n % 4 == 0) {
    lib.set_pacing(SIM_PACING_UNTHROTTLED);
    send_command(lib, h, tavik::cmd::start_stream);
    std::vector<std::uint8_t> buffer(64 * 1024);
    ULONG received = 0;
#if FT_PIPE_CALLS_TAKE_TIMEOUT
    const FT_STATUS status =
        lib.read_pipe(h, stream_pipe, buffer.data(), static_cast<ULONG>(buffer.size()), &received,
                      pipe_timeout_ms);
#else
    const FT_STATUS status = lib.read_pipe(h, stream_pipe, buffer.data(),
                                           static_cast<ULONG>(buffer.size()), &received, nullptr);
#endif
    EXPECT_EQ(status, FT_OK);
    EXPECT_EQ(received, buffer.size());
    // Every other stream is left running for FT_Close to end.
    if (n % 8 == 0) send_command(lib, h, tavik::cmd::stop_stream);
  }
  EXPECT_EQ(lib.close(h), FT_OK);
  os::library_close(lib.library);
  EXPECT_NE(mapped(EMULATOR_LIBRARY), std::optional<bool>(true)) << "the emulator stayed loaded";
}

TEST(Unload, TheEmulatorGivesBackItsStateAndStartsAfreshEachLoad) {
  expect_heap_flat(emulator_round);
}

std::atomic<int> blocks{0};

void count_blocks(std::int32_t count, std::int32_t, float, void* data) {
  if (count >= 0 && data != nullptr) blocks.fetch_add(1);
}

constexpr std::int64_t lo_hz = 100'000'000;

// One round as a host makes it: load, InitHW, in every fourth round a stream
// until two blocks came, CloseHW, unload.
void plugin_round(int n) {
  host::plugin plugin;
  std::string error;
  ASSERT_TRUE(host::load(EXTIO_PLUGIN_PATH, plugin, &error)) << error;
  const host::extio_exports& fn = plugin.fn;
  blocks.store(0);
  fn.SetCallback(count_blocks);
  char name[16] = {};
  char model[16] = {};
  std::int32_t type = 0;
  bool initialised = false;
  bool streamed = true;
  captured_stdout([&] {
    initialised = fn.InitHW(name, model, &type);
    if (initialised && n % 4 == 0) {
      streamed = fn.StartHW64(lo_hz) == 4096 &&
                 eventually([] { return blocks.load() >= 2; }, std::chrono::seconds(30));
      fn.StopHW();
    }
    fn.CloseHW();
  });
  host::unload(plugin);
  EXPECT_TRUE(initialised);
  EXPECT_TRUE(streamed);
  EXPECT_NE(mapped(EXTIO_PLUGIN_PATH), std::optional<bool>(true)) << "the plug-in stayed loaded";
  EXPECT_NE(mapped(EMULATOR_LIBRARY), std::optional<bool>(true)) << "the emulator stayed loaded";
}

TEST(Unload, ThePluginWithTavikAndTheEmulatorGivesBackWhatItTook) {
  test_support::use_fresh_settings_folder();
  expect_heap_flat(plugin_round);
}

}  // namespace
