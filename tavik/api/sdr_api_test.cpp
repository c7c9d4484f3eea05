/*
 * Tests the public table and the calls beside it from two sides. One group opens simulated
 * receivers through the sim_ controls and checks which receiver an open takes, what the lists tell
 * and what the stream counters hold. The other group puts a recording backend under the table, so
 * that a forwarded call leaves an entry in the global calls, to be compared with the operation,
 * value, context and selector expected. The simulator, the chosen receiver, backend_template and
 * calls outlive a single test, so tests set what they rely on and put changed choices and tables
 * back. Calls that may print run inside captured_stdout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/sim_control.h"
#include "support/test_support.h"
#include "tavik/api/tavik.h"
#include "tavik/backend/backend.h"

namespace {

using test_support::captured_stdout;

// The pointer leaves the lambda by reference and stays valid after the capture, as it names the
// library's one static table.
const sdr_api* init_quietly() {
  const sdr_api* api = nullptr;
  captured_stdout([&] { api = tavik_init(); });
  return api;
}

using slot = void (*)();

// Views the table as plain pointers so that slots can be compared by number. The copy takes its
// size from sdr_api, so the 23 here has to match the table's slots 0 to 22; a slot added there
// needs a larger count here.
std::vector<slot> slots_of(const sdr_api* api) {
  std::vector<slot> out(23);
  std::memcpy(out.data(), api, sizeof(sdr_api));
  return out;
}

TEST(TavikInit, ReturnsTheSameFilledTableEveryTime) {
  const sdr_api* first = nullptr;
  const sdr_api* second = nullptr;
  std::string out = captured_stdout([&] { first = tavik_init(); });
  EXPECT_EQ(out, "It is little endian arch\n");
  // Copied before the second call, because both calls return the address of the same table;
  // comparing through the two pointers afterwards would compare the table with itself.
  auto before = slots_of(first);
  out = captured_stdout([&] { second = tavik_init(); });
  EXPECT_EQ(out, "It is little endian arch\n");
  EXPECT_EQ(slots_of(second), before) << "a later call changed the table";
  for (std::size_t i = 0; i < before.size(); ++i) {
    // These are the two places api_functions fills with nullptr; a caller has to leave them alone.
    if (i == 8 || i == 17)
      EXPECT_EQ(before[i], nullptr) << "slot " << i;
    else
      EXPECT_NE(before[i], nullptr) << "slot " << i;
  }
}

// Other device types: SdrApiOpen below.
TEST(TavikInit, OpenRefusesMissingReceivers) {
  const sdr_api* api = init_quietly();
  sim_reset();
  sim_set_device_count(0);
  sdr_handle* h = nullptr;
  captured_stdout([&] { h = api->open(SDR_DEVICE_RECEIVER); });  // the transport explains it
  EXPECT_EQ(h, nullptr);
  // A refused open must not leave a bridge open behind it.
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
  sim_reset();
}

// A backend that records every call it gets.
struct call {
  std::string op;
  // The one argument worth comparing, widened to 64 bits: the setting for the setters, the length
  // for read_samples, the index for sample_rate_at, the first byte of the block for
  // config_transfer, and 0 where there is none.
  std::uint64_t value = 0;
  dev_ctx* ctx = nullptr;
  // Stays -1 for operations that take no selector, which keeps them apart from the two real ones,
  // 1 for the primary slots and 0 for the _alt slots.
  int selector = -1;
};

// The recording lambdas capture nothing, so what they record has to go to a global. Entries stay
// until a test clears them, which must happen before it counts.
std::vector<call> calls;
// A handle that is never dereferenced, only passed through and compared.
// NOLINTNEXTLINE(performance-no-int-to-ptr)
dev_ctx* const fake_ctx = reinterpret_cast<dev_ctx*>(std::uintptr_t{0x5eed});
// Compared by address, not by content: config_transfer must hand back the very pointer the backend
// returned.
const std::uint8_t reply_bytes[4] = {1, 2, 3, 4};
// What the recording read_serial reports. A test that sets it to false relies on the fixture's
// SetUp to make it true again for the next one.
bool serial_ok = true;

// Builds a backend that touches no device. The setters' results differ on purpose of comparison:
// frequency, sample rate and gain report true, option, attenuation and gain stage false, so a slot
// that returned a fixed value instead of the backend's would fail in some row.
backend_ops recording_ops() {
  backend_ops ops{};
  ops.open = [](char name[SDR_TEXT_LEN], dev_ctx** out) {
    calls.push_back({"open"});
    std::strcpy(name, "fake");
    *out = fake_ctx;
    return true;
  };
  ops.close = [](dev_ctx* c) { calls.push_back({"close", 0, c}); };
  ops.set_frequency = [](std::uint64_t v, dev_ctx* c, std::uint8_t s) {
    calls.push_back({"set_frequency", v, c, s});
    return true;
  };
  ops.set_option = [](std::uint8_t v, dev_ctx* c, std::uint8_t s) {
    calls.push_back({"set_option", v, c, s});
    return false;
  };
  ops.set_sample_rate = [](std::uint32_t v, dev_ctx* c, std::uint8_t s) {
    calls.push_back({"set_sample_rate", v, c, s});
    return true;
  };
  ops.set_attenuation = [](std::uint8_t v, dev_ctx* c, std::uint8_t s) {
    calls.push_back({"set_attenuation", v, c, s});
    return false;
  };
  ops.set_gain = [](std::uint8_t v, dev_ctx* c, std::uint8_t s) {
    calls.push_back({"set_gain", v, c, s});
    return true;
  };
  ops.set_gain_stage = [](std::uint8_t v, dev_ctx* c, std::uint8_t s) {
    calls.push_back({"set_gain_stage", v, c, s});
    return false;
  };
  ops.start_stream = [](dev_ctx* c, std::uint8_t s) { calls.push_back({"start_stream", 0, c, s}); };
  ops.stop_stream = [](dev_ctx* c, std::uint8_t s) { calls.push_back({"stop_stream", 0, c, s}); };
  ops.read_samples = [](dev_ctx* c, void* dst, std::uint32_t n) {
    calls.push_back({"read_samples", n, c});
    // Writes the full length asked for, so the caller's buffer must really hold n bytes.
    std::memset(dst, 0x5A, n);
    return true;
  };
  ops.get_status = [](dev_ctx* c) {
    calls.push_back({"get_status", 0, c});
    return std::uint32_t{0xDEADBEEF};
  };
  ops.read_serial = [](dev_ctx* c, char serial[SDR_TEXT_LEN]) {
    calls.push_back({"read_serial", 0, c});
    // The text is written even when failure is reported, so a caller has to go by the result and
    // not by the buffer.
    std::strcpy(serial, "ff");
    return serial_ok;
  };
  ops.get_stream_format = [](dev_ctx* c, stream_format* f) {
    calls.push_back({"get_stream_format", 0, c});
    *f = {0, 4096};
  };
  ops.get_caps = [](dev_ctx* c, device_caps* caps) {
    calls.push_back({"get_caps", 0, c});
    caps->caps_flag = 7;
  };
  ops.sample_rate_at = [](dev_ctx* c, std::uint32_t i) {
    calls.push_back({"sample_rate_at", i, c});
    // The result depends on the index, so both directions are checked at once: 70000 goes in and
    // 71000 must come out. An index cut to 16 bits would arrive as 4464.
    return i + 1000;
  };
  ops.config_transfer = [](dev_ctx* c, const std::uint8_t* block) {
    calls.push_back({"config_transfer", block[0], c});
    return reply_bytes;
  };
  return ops;
}

// Makes a handle without api_open, so no open or read_serial is recorded for it. It has to come
// from calloc because api_close releases it with std::free.
sdr_handle* fake_handle() {
  auto* h = static_cast<sdr_handle*>(std::calloc(1, sizeof(sdr_handle)));
  h->ctx = fake_ctx;
  h->ops = recording_ops();
  return h;
}

// One slot call and the single backend call it must cause. Results are widened to 64 bits to fit
// one signature: false and true become 0 and 1, and the lambdas for slots that return nothing give
// 0.
struct forwarding_case {
  const char* slot;
  std::function<std::uint64_t(const sdr_api*, sdr_handle*)> invoke;  // returns the result
  call expected;
  std::uint64_t result;
};

// Which receiver an open takes, with two attached: the first free one, or the
// one TAVIK_SERIAL or TAVIK_DEVICE_INDEX names; a value that names none, or
// is not a number, opens nothing.
TEST(TavikInit, OpenTakesTheFirstFreeReceiverOrTheOneAskedFor) {
  const sdr_api* api = init_quietly();
  struct row {
    const char* name;
    const char* serial;  // TAVIK_SERIAL, or null
    const char* index;   // TAVIK_DEVICE_INDEX, or null
    bool hold_first;     // bridge 0 open already
    const char* opened;  // the serial opened, or null: nothing
  };
  // A serial is judged by its form first: one 0x or 0X may stand before it, and 17 digits are
  // refused even though the extra leading zero would not change the number. "42" is well formed
  // but belongs to no receiver, and index 2 is past the two attached, 0 and 1; these open nothing
  // rather than fall back to the first free one.
  const row table[] = {
      {"first free", nullptr, nullptr, false, "7a5e00c0ffee4417"},
      {"the first is taken", nullptr, nullptr, true, "7a5e00c0ffee4427"},
      {"by serial", "7a5e00c0ffee4427", nullptr, false, "7a5e00c0ffee4427"},
      {"by serial, upper case with 0x", "0x7A5E00C0FFEE4417", nullptr, false, "7a5e00c0ffee4417"},
      {"by serial, with 0X", "0X7A5E00C0FFEE4427", nullptr, false, "7a5e00c0ffee4427"},
      {"by serial, the prefix twice", "0x0x7a5e00c0ffee4427", nullptr, false, nullptr},
      {"by serial, 17 digits", "07a5e00c0ffee4427", nullptr, false, nullptr},
      {"by index", nullptr, "1", false, "7a5e00c0ffee4427"},
      {"a serial no receiver has", "42", nullptr, false, nullptr},
      {"a serial that is taken", "7a5e00c0ffee4417", nullptr, true, nullptr},
      {"an index past the list", nullptr, "2", false, nullptr},
      {"no hex", "receiver", nullptr, false, nullptr},
      {"no index", nullptr, "first", false, nullptr},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    // Each row starts from a fresh simulator, so a receiver held or renamed by the row before has
    // no effect.
    sim_reset();
    sim_set_device_count(2);
    // The serial number is set on whichever receiver is selected, so receiver 1 is selected for it
    // and receiver 0 again afterwards.
    ASSERT_TRUE(sim_select_receiver(1));
    sim_set_serial_number(0x7a5e00c0ffee4427);
    ASSERT_TRUE(sim_select_receiver(0));
    sdr_handle* held = nullptr;
    if (r.hold_first) {
      // Opened before the variables are set, so no request is in force and it takes the first
      // receiver.
      captured_stdout([&] { held = api->open(SDR_DEVICE_RECEIVER); });
      ASSERT_NE(held, nullptr);
    }
    test_support::set_environment("TAVIK_SERIAL", r.serial);
    test_support::set_environment("TAVIK_DEVICE_INDEX", r.index);
    sdr_handle* h = nullptr;
    captured_stdout([&] { h = api->open(SDR_DEVICE_RECEIVER); });
    // Cleared before the checks: a failing ASSERT leaves the test at once and would otherwise
    // leave the variables set for the tests after it.
    test_support::set_environment("TAVIK_SERIAL", nullptr);
    test_support::set_environment("TAVIK_DEVICE_INDEX", nullptr);
    if (r.opened == nullptr) {
      EXPECT_EQ(h, nullptr);
    } else {
      ASSERT_NE(h, nullptr);
      EXPECT_STREQ(h->serial, r.opened);
    }
    // A receiver passed over was given back.
    EXPECT_EQ(sim_get_call_counts().open_handles,
              (h != nullptr ? 1u : 0u) + (held != nullptr ? 1u : 0u));
    if (h != nullptr) captured_stdout([&] { api->close(h); });
    if (held != nullptr) captured_stdout([&] { api->close(held); });
  }
  sim_reset();
}

// Two receivers, 0 and 1, with their serial numbers.
void attach_two_receivers() {
  // The serial numbers are those the simulator gives after a reset; the tests below count on them
  // being serial_0 and serial_1.
  sim_reset();
  sim_set_device_count(2);
}
constexpr const char* serial_0 = "7a5e00c0ffee4417";
constexpr const char* serial_1 = "7a5e00c0ffee4427";
#if defined(_WIN32)
constexpr const char* tavik_d3xx_file = "FTD3XX.dll";
#else
constexpr const char* tavik_d3xx_file = "libftd3xx.so";
#endif

// An open takes the receiver with serial `expected`, or none for null.
void expect_open_takes(const sdr_api* api, const char* expected) {
  // Closes what it opened, so the next call finds the receiver free again. A failing ASSERT here
  // ends only this helper, and the calling test goes on with its next row.
  sdr_handle* h = nullptr;
  captured_stdout([&] { h = api->open(SDR_DEVICE_RECEIVER); });
  if (expected == nullptr) {
    EXPECT_EQ(h, nullptr);
    return;
  }
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->serial, expected);
  captured_stdout([&] { api->close(h); });
}

TEST(TavikChoice, TakesTheReceiverBySerialTextAndRefusesAnyOtherText) {
  const sdr_api* api = init_quietly();
  struct row {
    const char* text;
    bool accepted;
    const char* opened;  // after the choice (a refused one keeps receiver 1's)
  };
  const row table[] = {
      {serial_1, true, serial_1},
      {"0x7A5E00C0FFEE4417", true, serial_0},
      {"0X7A5E00C0FFEE4417", true, serial_0},
      {"7A5E00C0FFEE4417", true, serial_0},
      {"", true, serial_0},  // the first free one
      {nullptr, true, serial_0},
      {"42", true, nullptr},  // no receiver has it
      {"receiver", false, serial_1},
      {"0x", false, serial_1},
      {"7a5e00c0ffee44170", false, serial_1},  // 17 digits
      {" 7a5e00c0ffee4417", false, serial_1},
      {"-1", false, serial_1},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.text != nullptr ? r.text : "null");
    attach_two_receivers();
    // Chosen first so that a refused text can be told from an accepted one. If "receiver" wrongly
    // cleared the choice, the open would take serial_0, the first free one, instead of serial_1.
    ASSERT_TRUE(tavik_choose_receiver(serial_1));
    // Accepting a text means it parses, not that a receiver has it: "42" returns true here, and
    // the open afterwards finds nothing.
    EXPECT_EQ(tavik_choose_receiver(r.text), r.accepted);
    expect_open_takes(api, r.opened);
  }
  // The choice belongs to the library, not to a handle, so it would steer the opens of later tests
  // if it were left.
  tavik_choose_receiver(nullptr);
  sim_reset();
}

TEST(TavikChoice, ListsTheReceiversNoProgramHasOpenBySerial) {
  const sdr_api* api = init_quietly();
  sim_reset();
  sim_set_device_count(3);
  sdr_handle* held = nullptr;
  captured_stdout([&] { held = api->open(SDR_DEVICE_RECEIVER); });
  ASSERT_NE(held, nullptr);
  // Zeroed and larger than needed: with receiver 0 held, two entries are filled and the third must
  // stay empty.
  char serials[4][SDR_TEXT_LEN] = {};
  std::uint32_t found = 0;
  captured_stdout([&] { found = tavik_list_receivers(serials, 4); });
  ASSERT_EQ(found, 2u);
  EXPECT_STREQ(serials[0], serial_1);
  EXPECT_STREQ(serials[1], "7a5e00c0ffee4437");
  EXPECT_STREQ(serials[2], "");
  // Each was given back, and room for one still counts both.
  EXPECT_EQ(sim_get_call_counts().open_handles, 1u);
  // With room for one, the result is still 2, so a caller can compare it with its capacity to
  // learn that the list was cut short.
  char one[1][SDR_TEXT_LEN] = {};
  captured_stdout([&] { found = tavik_list_receivers(one, 1); });
  EXPECT_EQ(found, 2u);
  EXPECT_STREQ(one[0], serial_1);
  captured_stdout([&] { api->close(held); });
  sim_reset();
}

// Three bridges: 0 held open by a handle here, 1 free, 2 free with a
// receiver that never answers; then the opens take the bridge chosen.
TEST(TavikBridges, ListsEachBridgeWithItsStateAndOpensTheOneChosen) {
  const sdr_api* api = init_quietly();
  sim_reset();
  sim_set_device_count(3);
  // The first field holds the link flags; 0x2 makes bridge 2 show USB generation 2 while the other
  // two show 3.
  sim_device_info usb2{0x2, 601, 0x0403601F, "TVK441702", "FTDI SuperSpeed-FIFO Bridge"};
  ASSERT_TRUE(sim_set_device_info(2, &usb2));
  sdr_handle* held = nullptr;
  captured_stdout([&] { held = api->open(SDR_DEVICE_RECEIVER); });
  ASSERT_NE(held, nullptr);
  // The reply mode applies to the selected receiver, so only receiver 2 falls silent; receiver 0
  // is selected again for what follows.
  ASSERT_TRUE(sim_select_receiver(2));
  sim_set_reply_mode(SIM_REPLY_NONE, 0);
  ASSERT_TRUE(sim_select_receiver(0));

  struct row {
    std::uint32_t state;
    std::uint32_t usb_generation;
    const char* bridge_serial;
    const char* receiver_serial;
  };
  // Bridge 0 counts as open elsewhere although this very process holds it. Its receiver's serial
  // stays empty, as does that of the silent one, while the bridge's own serial is given in each
  // state.
  const row expected[] = {
      {TAVIK_BRIDGE_OPEN_ELSEWHERE, 3, "TVK441700", ""},
      {TAVIK_BRIDGE_FREE, 3, "TVK441701", serial_1},
      {TAVIK_BRIDGE_NO_ANSWER, 2, "TVK441702", ""},
  };
  tavik_bridge bridges[4];
  // A nonzero fill shows what the library writes: reserved must come back as 0 in the listed
  // entries, and the fourth entry must keep its 0x7f bytes.
  std::memset(bridges, 0x7f, sizeof bridges);
  std::uint32_t count = 0;
  captured_stdout([&] { count = tavik_list_bridges(bridges, 4); });
  ASSERT_EQ(count, 3u);
  for (std::uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bridges[i].bridge_index, i);
    EXPECT_EQ(bridges[i].state, expected[i].state);
    EXPECT_EQ(bridges[i].usb_generation, expected[i].usb_generation);
    EXPECT_EQ(bridges[i].reserved, 0u);
    EXPECT_STREQ(bridges[i].bridge_serial, expected[i].bridge_serial);
    EXPECT_STREQ(bridges[i].receiver_serial, expected[i].receiver_serial);
  }
  EXPECT_EQ(bridges[3].bridge_index, 0x7f7f7f7fu) << "written past the bridges listed";
  // Every bridge asked was given back; room for one still counts all three,
  // and a null list only counts.
  EXPECT_EQ(sim_get_call_counts().open_handles, 1u);
  tavik_bridge one[1] = {};
  captured_stdout([&] { count = tavik_list_bridges(one, 1); });
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(one[0].state, TAVIK_BRIDGE_OPEN_ELSEWHERE);
  captured_stdout([&] { count = tavik_list_bridges(nullptr, 0); });
  EXPECT_EQ(count, 3u);
  // Bridge 0 has to be free again before the rows below can open it.
  captured_stdout([&] { api->close(held); });

  // The choice by bridge takes that bridge, whatever receiver is behind it,
  // until the choice goes back to the first free one.
  struct choice_row {
    std::uint32_t bridge;  // chosen, or past_the_list for tavik_choose_receiver(NULL)
    const char* opened;    // the serial opened, or null: nothing
  };
  // A marker for the loop, never passed on as a bridge index.
  constexpr std::uint32_t back_to_first_free = 99;
  // The rows run in order, each replacing the choice before it. 0xFFFFFFFF is cut to 2147483647
  // before it becomes signed; converted directly it would turn into -1, the index
  // tavik_choose_receiver stores beside a serial.
  const choice_row choices[] = {
      {1, serial_1},
      {0, serial_0},
      {3, nullptr},
      {0xFFFFFFFFu, nullptr},
      {back_to_first_free, serial_0},
  };
  for (const choice_row& r : choices) {
    SCOPED_TRACE(r.bridge);
    if (r.bridge == back_to_first_free)
      tavik_choose_receiver(nullptr);
    else
      tavik_choose_bridge(r.bridge);
    expect_open_takes(api, r.opened);
  }
  tavik_choose_receiver(nullptr);
  sim_reset();
}

// D3XX as the test program links it, the emulated bridge: usable. The
// unusable files are log_door's, where no emulator is linked.
TEST(TavikD3xxStatus, TellsThatTheLinkedLibraryIsUsable) {
  EXPECT_FALSE(tavik_get_d3xx_status(nullptr));
  tavik_d3xx_status status;
  // The status is built in a zeroed copy and assigned whole, so none of this fill may survive, not
  // even in the reason, which is written only when the library is unusable.
  std::memset(&status, 0x7f, sizeof status);
  ASSERT_TRUE(tavik_get_d3xx_status(&status));
  EXPECT_EQ(status.usable, 1);
  EXPECT_EQ(status.not_found, 0);
  EXPECT_STREQ(status.file, tavik_d3xx_file);
  EXPECT_STREQ(status.reason, "");
  EXPECT_EQ(status.reserved[0], 0);
}

// tavik_init prints as it registers the tables; a log function that then
// calls the library (tavik_init again among them) must not wait for it.
struct calling_back {
  // Set while the function is at work. Its own tavik_init prints too and so calls the function
  // again; without this mark that would recurse without end.
  std::atomic<bool> inside{false};
  std::atomic<int> calls_made{0};
};

void call_the_library(void* user, int /*level*/, const char* /*text*/) {
  auto* c = static_cast<calling_back*>(user);
  // exchange sets the mark and returns its former value in one step, so a nested line finds true
  // and returns at once without being counted.
  if (c->inside.exchange(true)) return;
  tavik_info info{};
  tavik_get_info(nullptr, &info);
  tavik_d3xx_status status{};
  tavik_get_d3xx_status(&status);
  tavik_init();
  c->calls_made.fetch_add(1);
  c->inside.store(false);
}

TEST(TavikLog, AFunctionMayCallTheLibraryForTheLinesOfItsRegistration) {
  calling_back c;
  tavik_set_log_fn(call_the_library, &c);
  // Run under a deadline, so that a call stuck waiting for the registration to finish shows as a
  // failure instead of hanging the tests.
  test_support::returns_within_deadline("tavik_init", [] { tavik_init(); });
  // Removed before c goes out of scope, as the library holds its address as the user pointer.
  tavik_set_log_fn(nullptr, nullptr);
  // One printed line gives one outer run; the line from the nested tavik_init is turned away by
  // inside.
  EXPECT_EQ(c.calls_made.load(), 1);
}

TEST(TavikInfo, TellsTheVersionsTheLinkAndWhatTheStreamBroughtAndLost) {
  const sdr_api* api = init_quietly();
  sim_reset();
  // The top byte is the major number, the next the minor and the low 16 bits the build: 0x01020006
  // reads as 1.2.6 and 0x0A0BFFFF as 10.11.65535.
  sim_set_versions(0x01020006, 0x0A0BFFFF);
  EXPECT_FALSE(tavik_get_info(nullptr, nullptr));
  tavik_info info{};
  ASSERT_TRUE(tavik_get_info(nullptr, &info));
  EXPECT_EQ(info.d3xx_driver.major, 1);
  EXPECT_EQ(info.d3xx_driver.minor, 2);
  EXPECT_EQ(info.d3xx_driver.build, 6);
  EXPECT_EQ(info.d3xx_library.major, 10);
  EXPECT_EQ(info.d3xx_library.minor, 11);
  EXPECT_EQ(info.d3xx_library.build, 65535);
  EXPECT_NE(info.library.major + info.library.minor + info.library.build, 0);
  // Without a handle no device is described, so the device fields keep their zeros.
  EXPECT_EQ(info.usb_generation, 0u);
  EXPECT_EQ(info.d3xx_emulated, 1u) << "the emulated bridge passes for FTDI's library";

  struct link_row {
    std::uint32_t flags;
    std::uint32_t generation;
  };
  // Flag 0x4 stands for generation 3 and 0x2 for generation 2; with neither set the generation is
  // reported as 0, unknown, and the open still succeeds.
  for (const link_row& r : {link_row{0x4, 3}, link_row{0x2, 2}, link_row{0x0, 0}}) {
    SCOPED_TRACE(r.flags);
    sim_device_info d{0, 601, 0x0403601F, "000000000001", "FTDI SuperSpeed-FIFO Bridge"};
    d.flags = r.flags;
    ASSERT_TRUE(sim_set_device_info(0, &d));
    sdr_handle* h = nullptr;
    captured_stdout([&] { h = api->open(SDR_DEVICE_RECEIVER); });
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(tavik_get_info(h, &info));
    EXPECT_EQ(info.usb_generation, r.generation);
    EXPECT_EQ(info.stream_bytes, 0u);
    captured_stdout([&] { api->close(h); });
  }

  // A stream nobody reads fills the sample buffer; what does not fit is lost.
  sim_set_pacing(SIM_PACING_UNTHROTTLED);
  sdr_handle* h = nullptr;
  captured_stdout([&] { h = api->open(SDR_DEVICE_RECEIVER); });
  ASSERT_NE(h, nullptr);
  captured_stdout([&] {
    api->start_stream(h);
    // Losses begin only once the buffer is full, so the counters are polled while the stream runs.
    EXPECT_TRUE(test_support::eventually([&] {
      tavik_get_info(h, &info);
      return info.stream_bytes_lost > 0;
    }));
    api->stop_stream(h);
  });
  // Asked again after the stop, so that both counters come from a stream at rest.
  ASSERT_TRUE(tavik_get_info(h, &info));
  // stream_bytes counts what arrived, the lost part included, so the difference is what the unread
  // buffer holds. Had 20,000,000 bytes arrived, 3,616,000 of them would be lost.
  EXPECT_EQ(info.stream_bytes - info.stream_bytes_lost, 16'384'000u) << "the buffer's size";
  // A new start counts from nothing (at the receiver's own pace, the
  // drained buffer has room for all it brings).
  sim_set_pacing(SIM_PACING_REALTIME);
  std::vector<std::uint8_t> block(16'384);
  // Empties the buffer until a read fails: 16,384,000 bytes make 1000 blocks of 16,384. Left full,
  // it would make the next stream lose bytes too.
  while (api->read_samples(h, block.data(), static_cast<std::uint32_t>(block.size()))) {
  }
  captured_stdout([&] {
    api->start_stream(h);
    api->stop_stream(h);
  });
  ASSERT_TRUE(tavik_get_info(h, &info));
  // The first stream did lose bytes, so a zero here shows that the start reset the counter.
  EXPECT_EQ(info.stream_bytes_lost, 0u);
  EXPECT_LT(info.stream_bytes, 16'384'000u);
  captured_stdout([&] { api->close(h); });
  sim_reset();
}

TEST(SdrApi, EachSlotMakesExactlyOneCallWithItsValueAndSelector) {
  const sdr_api* api = init_quietly();
  // Needs more than 32 bits, so a frequency narrowed anywhere on the way would arrive changed.
  const std::uint64_t top_of_range = 12'400'000'000ULL;
  std::uint8_t block[88] = {0x42};
  std::uint8_t samples[16] = {};
  const std::vector<forwarding_case> cases = {
      {"set_frequency",
       [&](auto* a, auto* h) { return a->set_frequency(h, top_of_range); },
       {"set_frequency", top_of_range, fake_ctx, 1},
       1},
      {"set_frequency_alt",
       [&](auto* a, auto* h) { return a->set_frequency_alt(h, top_of_range); },
       {"set_frequency", top_of_range, fake_ctx, 0},
       1},
      {"set_option",
       [](auto* a, auto* h) { return a->set_option(h, 200); },
       {"set_option", 200, fake_ctx, 1},
       0},
      {"set_option_alt",
       [](auto* a, auto* h) { return a->set_option_alt(h, 3); },
       {"set_option", 3, fake_ctx, 0},
       0},
      {"set_sample_rate",
       [](auto* a, auto* h) { return a->set_sample_rate(h, 0xFFFFFFFFu); },
       {"set_sample_rate", 0xFFFFFFFFu, fake_ctx, 1},
       1},
      {"set_sample_rate_alt",
       [](auto* a, auto* h) { return a->set_sample_rate_alt(h, 625000); },
       {"set_sample_rate", 625000, fake_ctx, 0},
       1},
      {"set_attenuation",
       [](auto* a, auto* h) { return a->set_attenuation(h, 30); },
       {"set_attenuation", 30, fake_ctx, 1},
       0},
      {"set_attenuation_alt",
       [](auto* a, auto* h) { return a->set_attenuation_alt(h, 20); },
       {"set_attenuation", 20, fake_ctx, 0},
       0},
      {"set_gain",
       [](auto* a, auto* h) { return a->set_gain(h, 255); },
       {"set_gain", 255, fake_ctx, 1},
       1},
      {"set_gain_alt",
       [](auto* a, auto* h) { return a->set_gain_alt(h, 10); },
       {"set_gain", 10, fake_ctx, 0},
       1},
      {"set_gain_stage",
       [](auto* a, auto* h) { return a->set_gain_stage(h, 40); },
       {"set_gain_stage", 40, fake_ctx, 1},
       0},
      {"start_stream",
       [](auto* a, auto* h) {
         a->start_stream(h);
         return 0;
       },
       {"start_stream", 0, fake_ctx, 1},
       0},
      {"start_stream_alt",
       [](auto* a, auto* h) {
         a->start_stream_alt(h);
         return 0;
       },
       {"start_stream", 0, fake_ctx, 0},
       0},
      {"stop_stream",
       [](auto* a, auto* h) {
         a->stop_stream(h);
         return 0;
       },
       {"stop_stream", 0, fake_ctx, 1},
       0},
      {"stop_stream_alt",
       [](auto* a, auto* h) {
         a->stop_stream_alt(h);
         return 0;
       },
       {"stop_stream", 0, fake_ctx, 0},
       0},
      {"get_status",
       [](auto* a, auto* h) { return a->get_status(h); },
       {"get_status", 0, fake_ctx},
       0xDEADBEEF},
      {"read_samples",
       [&](auto* a, auto* h) { return a->read_samples(h, samples, 16); },
       {"read_samples", 16, fake_ctx},
       1},
      {"sample_rate_at",
       [](auto* a, auto* h) { return a->sample_rate_at(h, 70000); },
       {"sample_rate_at", 70000, fake_ctx},
       71000},
      {"config_transfer",
       [&](auto* a, auto* h) {
         return static_cast<std::uint64_t>(a->config_transfer(h, block) == reply_bytes);
       },
       {"config_transfer", 0x42, fake_ctx},
       1},
  };
  sdr_handle* h = fake_handle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    // Cleared for each row, so that exactly one entry means this slot made one backend call.
    calls.clear();
    EXPECT_EQ(c.invoke(api, h), c.result);
    // Must hold before calls[0] is read, hence an ASSERT; the checks after it may fail one by one.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, c.expected.op);
    EXPECT_EQ(calls[0].value, c.expected.value);
    EXPECT_EQ(calls[0].ctx, c.expected.ctx);
    EXPECT_EQ(calls[0].selector, c.expected.selector);
  }
  calls.clear();
  api->close(h);  // releases the handle
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "close");
  EXPECT_EQ(calls[0].ctx, fake_ctx);
}

// Replaces backend_template, from which api_open copies a handle's operations, so that open itself
// runs against the recorder.
class SdrApiOpen : public testing::Test {
protected:
  void SetUp() override {
    api_ = init_quietly();
    // Saved after tavik_init, so what TearDown puts back is the table as registration left it.
    saved_ = tavik::backend_template;
    tavik::backend_template = recording_ops();
    calls.clear();
    serial_ok = true;
  }
  // Runs after a failed assertion as well, so later tests open through the real backend again.
  void TearDown() override { tavik::backend_template = saved_; }

  static std::vector<std::string> ops_called() {
    std::vector<std::string> out;
    out.reserve(calls.size());
    for (const auto& c : calls) out.push_back(c.op);
    return out;
  }

  const sdr_api* api_ = nullptr;
  backend_ops saved_{};
};

TEST_F(SdrApiOpen, OpensReadsSerialThenDescribesTheDevice) {
  sdr_handle* h = api_->open(SDR_DEVICE_RECEIVER);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ops_called(),
            (std::vector<std::string>{"open", "read_serial", "get_stream_format", "get_caps"}));
  EXPECT_STREQ(h->name, "fake");
  EXPECT_STREQ(h->serial, "ff");
  EXPECT_EQ(h->ctx, fake_ctx);
  EXPECT_EQ(h->format.samples_per_block, 4096);
  EXPECT_EQ(h->caps.caps_flag, 7);
  // The handle carries its own copy: changing the template later does not reach it.
  tavik::backend_template.get_status = nullptr;
  // The template's entry is null by now, so this answer can only come from the copy made at open.
  EXPECT_EQ(api_->get_status(h), 0xDEADBEEFu);
  api_->close(h);
}

TEST_F(SdrApiOpen, FailedSerialReadClosesTheBackendAndReturnsNull) {
  serial_ok = false;
  EXPECT_EQ(api_->open(SDR_DEVICE_RECEIVER), nullptr);
  // The backend was already open when the serial failed, so it must be closed again; the format
  // and the capabilities are not asked for.
  EXPECT_EQ(ops_called(), (std::vector<std::string>{"open", "read_serial", "close"}));
  EXPECT_EQ(calls.back().ctx, fake_ctx);
}

TEST_F(SdrApiOpen, FailedBackendOpenStopsThere) {
  // Replaces the recorder's open after SetUp and leaves the context unset. With nothing opened
  // there is nothing to close, so the log must end at this entry.
  tavik::backend_template.open = [](char*, dev_ctx**) {
    calls.push_back({"open"});
    return false;
  };
  EXPECT_EQ(api_->open(SDR_DEVICE_RECEIVER), nullptr);
  EXPECT_EQ(ops_called(), (std::vector<std::string>{"open"}));
}

TEST_F(SdrApiOpen, OtherDeviceTypesNeverReachTheBackend) {
  // The type is checked before a handle is allocated or the template copied, so the log stays
  // empty.
  EXPECT_EQ(api_->open(1), nullptr);
  EXPECT_EQ(api_->open(0xFFFFFFFFu), nullptr);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
