// No order of host calls breaks the plug-in: what every export gives in
// every state, repeated and out-of-order lifecycle calls, host threads racing
// the plug-in's own threads and a device fault, the exports' calling
// convention, and the host's loader itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/plugin_fixture.h"

namespace {

using test_support::counter_sink;

using test_support::captured_stdout;
using test_support::cmd_stop;
using test_support::cmd_tune;
using test_support::eventually;
using test_support::generous;
using test_support::payload_value;
using test_support::received_codes;
using test_support::received_packets;
using test_support::receiver_state;

using exports = host::extio_exports;

constexpr std::int32_t block_samples = 4096;
// A tuning that no case asks for: when the receiver has got it, it has got
// everything queued before it, since the command queue keeps its order.
constexpr std::int64_t marker_hz = 123'456'789;
// The race tests queue hundreds of commands, which the library sends one
// every few milliseconds; the stream must not time out behind them.
constexpr std::uint32_t patient_pipe_timeout_ms = 60'000;
constexpr std::chrono::milliseconds race_deadline = std::chrono::minutes(3);

template <std::integral T>
std::string num(T v) {
  return std::to_string(static_cast<long long>(v));
}

std::string real(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

// A host buffer's text, or nothing when the call left it as it was.
constexpr char untouched = '#';
std::string written(const char* buffer, std::size_t size, const char* label) {
  if (buffer[0] == untouched) return "";
  return std::string(" ") + label + "=" + std::string(buffer, strnlen(buffer, size));
}

std::string list(const char* label, const std::vector<std::uint32_t>& codes) {
  if (codes.empty()) return "";
  std::string out = std::string(" | ") + label;
  for (std::uint32_t c : codes) out += " " + std::to_string(c);
  return out;
}

// A second host callback. Callbacks carry no context, so it counts into
// file-scope atomics.
struct counted_calls {
  std::atomic<int> att_changed_calls{0};
  std::atomic<int> q_first_calls{0};
  std::atomic<int> other_status{0};
  std::atomic<int> blocks{0};

  void clear() {
    att_changed_calls.store(0);
    q_first_calls.store(0);
    other_status.store(0);
    blocks.store(0);
  }
};
counted_calls second_calls;

void second_callback(std::int32_t count, std::int32_t status, float, void* data) {
  if (count >= 0 && data != nullptr)
    second_calls.blocks.fetch_add(1);
  else if (status == EXTIO_STATUS_ATT_CHANGED)
    second_calls.att_changed_calls.fetch_add(1);
  else if (status == EXTIO_STATUS_Q_FIRST)
    second_calls.q_first_calls.fetch_add(1);
  else
    second_calls.other_status.fetch_add(1);
}

// The host's threads of a race test. A thread that does not come back within
// the deadline is stuck in the plug-in: it cannot be joined, so the test
// program ends there instead of hanging.
class host_threads {
public:
  host_threads() = default;
  host_threads(const host_threads&) = delete;
  host_threads& operator=(const host_threads&) = delete;
  ~host_threads() { join_within(race_deadline); }

  void run(std::function<void()> body) {
    threads_.emplace_back([this, body = std::move(body)] {
      body();
      finished_.fetch_add(1);
    });
  }

  void join_within(std::chrono::milliseconds deadline) {
    if (!eventually([&] { return finished_.load() == threads_.size(); }, deadline)) {
      std::fprintf(stderr, "a host call into the plug-in did not return: deadlock\n");
      std::fflush(stderr);
      std::abort();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    finished_.store(0);
  }

private:
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> finished_{0};
};

// The plug-in in front of the emulator, with the checks these tests share.
class lifecycle_fixture : public test_support::plugin_fixture {
protected:
  void SetUp() override {
    plugin_fixture::SetUp();
    second_calls.clear();
  }

  // InitHW and StartHW64, then waits until blocks arrive and every command
  // so far has reached the receiver.
  void start_streaming(std::int64_t lo_hz = 100'000'000) {
    init_hw();
    ASSERT_EQ(fn.StartHW64(lo_hz), block_samples);
    ASSERT_TRUE(recorder_.wait_blocks(2, generous));
    ASSERT_TRUE(received(8));  // hello, serial, rate, attenuator, stage, gain, tune, start
  }

  // Sends the marker tuning and waits for it; its index in the packet log.
  std::optional<std::uint32_t> send_marker(std::uint32_t from) {
    EXPECT_EQ(fn.SetHWLO64(marker_hz), 0);
    std::optional<std::uint32_t> at;
    eventually(
        [&] {
          auto packets = received_packets();
          for (std::uint32_t i = from; i < packets.size(); ++i) {
            if (packets[i].code == cmd_tune &&
                payload_value(packets[i], 8) == static_cast<std::uint64_t>(marker_hz)) {
              at = i;
              return true;
            }
          }
          return false;
        },
        generous);
    return at;
  }

  // The commands the receiver got from packet `from` on, once the device
  // has taken everything queued so far. A tune still queued when the marker
  // comes is superseded by it: given the number of packets due, the marker
  // waits for them first (and a packet missing fails the comparison).
  std::vector<std::uint32_t> commands_since(std::uint32_t from, std::uint32_t due = 0) {
    if (due != 0) received(from + due);
    auto codes = received_codes();
    std::uint32_t end = static_cast<std::uint32_t>(codes.size());
    if (fn.OpenHW()) {
      std::optional<std::uint32_t> marker = send_marker(from);
      EXPECT_TRUE(marker.has_value()) << "the marker tuning never reached the receiver";
      codes = received_codes();
      end = marker.value_or(static_cast<std::uint32_t>(codes.size()));
    }
    return {codes.begin() + from, codes.begin() + end};
  }

  // The state as the host and the receiver see it. Blocks are checked with
  // the recorder installed, since a host that registers its callback late
  // gets the blocks from then on.
  std::string observed_state() {
    std::uint32_t handles = sim_get_call_counts().open_handles;
    if (!fn.OpenHW()) return handles == 0 ? "closed" : "closed, " + num(handles) + " devices open";
    if (handles != 1) return "open, " + num(handles) + " devices open";
    if (!receiver_state().streaming) return "open";
    install_recorder();
    std::uint64_t blocks = recorder_.block_count();
    if (!recorder_.wait_blocks(blocks + 3, generous)) return "open, receiver streams, no blocks";
    return "streaming";
  }
};

// ---------------------------------------------------------------------------
// Every export in every state.

enum class start_state { fresh, no_receiver, open, streaming };

const char* state_name(start_state s) {
  switch (s) {
    case start_state::fresh: return "fresh";
    case start_state::no_receiver: return "no_receiver";
    case start_state::open: return "open";
    case start_state::streaming: return "streaming";
  }
  return "?";
}

void PrintTo(start_state s, std::ostream* os) { *os << state_name(s); }

// One host call and what it gives in each state: "result [what it wrote] |
// the values it changed | status calls | commands the receiver got | state
// afterwards", leaving out the parts that are empty.
struct export_case {
  const char* call;
  std::string (*run)(const exports&);
  const char* fresh;        // right after load: receiver attached, no callback registered
  const char* no_receiver;  // callback registered, nothing attached
  const char* open;         // after InitHW
  const char* streaming;    // after InitHW and StartHW64(100 MHz)
};

void PrintTo(const export_case& c, std::ostream* os) { *os << c.call; }

std::string init_hw_into_buffers(const exports& f) {
  char name[16];
  char model[16];
  std::memset(name, untouched, sizeof name);
  std::memset(model, untouched, sizeof model);
  std::int32_t type = -99;
  std::string out = num(f.InitHW(name, model, &type));
  out += written(name, sizeof name, "name") + written(model, sizeof model, "model");
  if (type != -99) out += " type=" + num(type);
  return out;
}

// A list export's result and the entry it wrote for the index, if any.
template <typename Out, typename Call>
std::string listed_entry(Call call, std::int32_t index) {
  Out out = static_cast<Out>(-7);
  std::string result = num(call(index, &out));
  return result + (out == static_cast<Out>(-7) ? "" : " out=" + real(double(out)));
}

std::string listed(ExtIoGetSrates_fn call, std::int32_t index) {
  return listed_entry<double>(call, index);
}

std::string listed(GetAttenuators_fn call, std::int32_t index) {  // also ExtIoGetMGCs
  return listed_entry<float>(call, index);
}

std::string listed(ExtIoGetAGCs_fn call, std::int32_t index) {
  char text[16];
  std::memset(text, untouched, sizeof text);
  std::string result = num(call(index, text));
  return result + written(text, sizeof text, "out");
}

std::string get_setting(const exports& f, std::int32_t index) {
  char description[1024];
  char value[1024];
  std::memset(description, untouched, sizeof description);
  std::memset(value, untouched, sizeof value);
  std::string out = num(f.ExtIoGetSetting(index, description, value));
  if (description[0] == untouched && value[0] == untouched) return out;
  return out + " " + std::string(description, strnlen(description, sizeof description)) + "=" +
         std::string(value, strnlen(value, sizeof value));
}

const std::string nothing = "-";  // the result of a void export

const export_case export_cases[] = {
    {"InitHW(name, model, type)", init_hw_into_buffers,
     "1 name=tavik_441_7 model=7a5e00c0ffee441 type=3 | sent 9 65 5 3 8 4 | open",
     "1 name=no receiver model= | closed",
     "1 name=tavik_441_7 model=7a5e00c0ffee441 type=3 | sent 5 | open",
     "1 name=tavik_441_7 model=7a5e00c0ffee441 type=3 | sent 5 | streaming"},
    {"InitHW(null, null, null)",
     [](const exports& f) { return num(f.InitHW(nullptr, nullptr, nullptr)); },
     "1 | sent 9 65 5 3 8 4 | open", "1 | closed", "1 | sent 5 | open", "1 | sent 5 | streaming"},
    {"OpenHW()", [](const exports& f) { return num(f.OpenHW()); }, "0 | closed",
     "0 | status 125 135 | closed", "1 | status 125 135 | open", "1 | status 125 135 | streaming"},
    // Without InitHW the device is opened and started; it is told the
    // rate, attenuator and gain the plug-in reports (the defaults).
    {"StartHW(200000000)", [](const exports& f) { return num(f.StartHW(200'000'000)); },
     "4096 | lo=200000000 | sent 9 65 5 3 8 4 2 6 | streaming", "-1 | closed",
     "4096 | lo=200000000 | sent 2 6 | streaming", "4096 | lo=200000000 | sent 2 6 | streaming"},
    {"StartHW(-5)", [](const exports& f) { return num(f.StartHW(-5)); },
     "4096 | sent 9 65 5 3 8 4 2 6 | streaming", "-1 | closed",
     "4096 | status 101 | sent 2 6 | streaming", "4096 | lo=0 | status 101 | sent 2 6 | streaming"},
    {"StartHW64(200000000)", [](const exports& f) { return num(f.StartHW64(200'000'000)); },
     "4096 | lo=200000000 | sent 9 65 5 3 8 4 2 6 | streaming", "-1 | closed",
     "4096 | lo=200000000 | sent 2 6 | streaming", "4096 | lo=200000000 | sent 2 6 | streaming"},
    {"StartHW64(12400000001)", [](const exports& f) { return num(f.StartHW64(12'400'000'001)); },
     "4096 | lo=12400000000 | sent 9 65 5 3 8 4 2 6 | streaming", "-1 | closed",
     "4096 | lo=12400000000 | status 101 | sent 2 6 | streaming",
     "4096 | lo=12400000000 | status 101 | sent 2 6 | streaming"},
    {"StopHW()",
     [](const exports& f) {
       f.StopHW();
       return nothing;
     },
     "- | closed", "- | closed", "- | sent 7 | open", "- | sent 7 | open"},
    {"CloseHW()",
     [](const exports& f) {
       f.CloseHW();
       return nothing;
     },
     "- | closed", "- | closed", "- | sent 7 10 | closed", "- | sent 7 10 | closed"},
    {"GetStatus()", [](const exports& f) { return num(f.GetStatus()); }, "0 | closed", "0 | closed",
     "0 | open", "0 | streaming"},
    {"VersionInfo(1, 2, 3)",
     [](const exports& f) {
       f.VersionInfo(1, 2, 3);
       return nothing;
     },
     "- | closed", "- | closed", "- | open", "- | streaming"},
    {"VersionInfo(-1, INT32_MIN, INT32_MAX)",
     [](const exports& f) {
       f.VersionInfo(-1, std::numeric_limits<std::int32_t>::min(),
                     std::numeric_limits<std::int32_t>::max());
       return nothing;
     },
     "- | closed", "- | closed", "- | open", "- | streaming"},
    {"SetHWLO(50000000)", [](const exports& f) { return num(f.SetHWLO(50'000'000)); },
     "0 | lo=50000000 | closed", "0 | lo=50000000 | closed", "0 | lo=50000000 | sent 2 | open",
     "0 | lo=50000000 | sent 2 | streaming"},
    {"SetHWLO(-5)", [](const exports& f) { return num(f.SetHWLO(-5)); }, "0 | lo=-5 | closed",
     "0 | lo=-5 | closed", "0 | status 101 | sent 2 | open",
     "0 | lo=0 | status 101 | sent 2 | streaming"},
    {"SetHWLO64(12400000001)", [](const exports& f) { return num(f.SetHWLO64(12'400'000'001)); },
     "0 | lo=12400000001 | closed", "0 | lo=12400000001 | closed",
     "12400000000 | lo=12400000000 | status 101 | sent 2 | open",
     "12400000000 | lo=12400000000 | status 101 | sent 2 | streaming"},
    {"GetHWLO()", [](const exports& f) { return num(f.GetHWLO()); }, "0 | closed", "0 | closed",
     "0 | open", "100000000 | streaming"},
    {"GetHWLO64()", [](const exports& f) { return num(f.GetHWLO64()); }, "0 | closed", "0 | closed",
     "0 | open", "100000000 | streaming"},
    {"GetHWSR()", [](const exports& f) { return num(f.GetHWSR()); }, "625000 | closed",
     "625000 | closed", "625000 | open", "625000 | streaming"},
    {"ExtIoGetSrates(9, rate)", [](const exports& f) { return listed(f.ExtIoGetSrates, 9); },
     "1 | closed", "1 | closed", "0 out=39062 | open", "0 out=39062 | streaming"},
    {"ExtIoGetSrates(10, rate)", [](const exports& f) { return listed(f.ExtIoGetSrates, 10); },
     "1 | closed", "1 | closed", "1 | open", "1 | streaming"},
    {"ExtIoGetSrates(0, null)", [](const exports& f) { return num(f.ExtIoGetSrates(0, nullptr)); },
     "1 | closed", "1 | closed", "1 | open", "1 | streaming"},
    {"ExtIoGetActualSrateIdx()", [](const exports& f) { return num(f.ExtIoGetActualSrateIdx()); },
     "5 | closed", "5 | closed", "5 | open", "5 | streaming"},
    {"ExtIoSetSrate(3)", [](const exports& f) { return num(f.ExtIoSetSrate(3)); }, "1 | closed",
     "1 | closed", "0 | rate=2500000 rate idx=3 | sent 5 | open",
     "0 | rate=2500000 rate idx=3 | sent 5 | streaming"},
    {"ExtIoSetSrate(10)", [](const exports& f) { return num(f.ExtIoSetSrate(10)); }, "1 | closed",
     "1 | closed", "1 | open", "1 | streaming"},
    {"ExtIoGetBandwidth(0)", [](const exports& f) { return num(f.ExtIoGetBandwidth(0)); },
     "1 | closed", "1 | closed", "0 | open", "0 | streaming"},
    {"ExtIoGetBandwidth(-1)", [](const exports& f) { return num(f.ExtIoGetBandwidth(-1)); },
     "1 | closed", "1 | closed", "1 | open", "1 | streaming"},
    {"GetAttenuators(7, db)", [](const exports& f) { return listed(f.GetAttenuators, 7); },
     "1 | closed", "1 | closed", "0 out=40 | open", "0 out=40 | streaming"},
    {"GetAttenuators(8, db)", [](const exports& f) { return listed(f.GetAttenuators, 8); },
     "1 | closed", "1 | closed", "1 | open", "1 | streaming"},
    {"GetActualAttIdx()", [](const exports& f) { return num(f.GetActualAttIdx()); }, "5 | closed",
     "5 | closed", "5 | open", "5 | streaming"},
    {"SetAttenuator(6)", [](const exports& f) { return num(f.SetAttenuator(6)); }, "1 | closed",
     "1 | closed", "0 | att idx=6 | sent 3 8 | open", "0 | att idx=6 | sent 3 8 | streaming"},
    // The index last applied is accepted without a command.
    {"SetAttenuator(5)", [](const exports& f) { return num(f.SetAttenuator(5)); }, "1 | closed",
     "1 | closed", "0 | open", "0 | streaming"},
    // -1 is no entry, also before anything was applied.
    {"SetAttenuator(-1)", [](const exports& f) { return num(f.SetAttenuator(-1)); }, "1 | closed",
     "1 | closed", "1 | open", "1 | streaming"},
    {"ExtIoGetMGCs(3, db)", [](const exports& f) { return listed(f.ExtIoGetMGCs, 3); },
     "1 | closed", "1 | closed", "0 out=30 | open", "0 out=30 | streaming"},
    {"ExtIoGetMGCs(4, db)", [](const exports& f) { return listed(f.ExtIoGetMGCs, 4); },
     "1 | closed", "1 | closed", "1 | open", "1 | streaming"},
    {"ExtIoGetActualMgcIdx()", [](const exports& f) { return num(f.ExtIoGetActualMgcIdx()); },
     "2 | closed", "2 | closed", "2 | open", "2 | streaming"},
    {"ExtIoSetMGC(3)", [](const exports& f) { return num(f.ExtIoSetMGC(3)); }, "1 | closed",
     "1 | closed", "0 | mgc idx=3 | sent 4 | open", "0 | mgc idx=3 | sent 4 | streaming"},
    {"ExtIoSetMGC(2)", [](const exports& f) { return num(f.ExtIoSetMGC(2)); }, "1 | closed",
     "1 | closed", "0 | open", "0 | streaming"},
    {"ExtIoGetAGCs(0, text)", [](const exports& f) { return listed(f.ExtIoGetAGCs, 0); },
     "0 out=MGC | closed", "0 out=MGC | closed", "0 out=MGC | open", "0 out=MGC | streaming"},
    {"ExtIoGetAGCs(1, text)", [](const exports& f) { return listed(f.ExtIoGetAGCs, 1); },
     "1 | closed", "1 | closed", "1 | open", "1 | streaming"},
    {"ExtIoGetActualAGCidx()", [](const exports& f) { return num(f.ExtIoGetActualAGCidx()); },
     "-1 | closed", "-1 | closed", "-1 | open", "-1 | streaming"},
    {"ExtIoSetAGC(0)", [](const exports& f) { return num(f.ExtIoSetAGC(0)); }, "1 | closed",
     "1 | closed", "1 | open", "1 | streaming"},
    {"ExtIoShowMGC(0)", [](const exports& f) { return num(f.ExtIoShowMGC(0)); }, "1 | closed",
     "1 | closed", "1 | open", "1 | streaming"},
    {"ExtIoShowMGC(1)", [](const exports& f) { return num(f.ExtIoShowMGC(1)); }, "0 | closed",
     "0 | closed", "0 | open", "0 | streaming"},
    {"ExtIoGetSetting(0, description, value)", [](const exports& f) { return get_setting(f, 0); },
     "0 LO frequency=0 | closed", "0 LO frequency=0 | closed", "0 LO frequency=0 | open",
     "0 LO frequency=100000000 | streaming"},
    {"ExtIoGetSetting(1, description, value)", [](const exports& f) { return get_setting(f, 1); },
     "0 sample rate=625000 | closed", "0 sample rate=625000 | closed",
     "0 sample rate=625000 | open", "0 sample rate=625000 | streaming"},
    {"ExtIoGetSetting(6, description, value)", [](const exports& f) { return get_setting(f, 6); },
     "0 receiver serial= | closed", "0 receiver serial= | closed", "0 receiver serial= | open",
     "0 receiver serial= | streaming"},
    {"ExtIoGetSetting(7, description, value)", [](const exports& f) { return get_setting(f, 7); },
     "0 I/Q order=Q first | closed", "0 I/Q order=Q first | closed", "0 I/Q order=Q first | open",
     "0 I/Q order=Q first | streaming"},
    {"ExtIoGetSetting(8, description, value)", [](const exports& f) { return get_setting(f, 8); },
     "-1 | closed", "-1 | closed", "-1 | open", "-1 | streaming"},
    {"ExtIoSetSetting(2, \"7\")",
     [](const exports& f) {
       f.ExtIoSetSetting(2, "7");
       return nothing;
     },
     "- | att idx=7 | closed", "- | att idx=7 | closed", "- | att idx=7 | sent 3 8 | open",
     "- | att idx=7 | sent 3 8 | streaming"},
    {"ExtIoSetSetting(8, \"7\")",
     [](const exports& f) {
       f.ExtIoSetSetting(8, "7");
       return nothing;
     },
     "- | closed", "- | closed", "- | open", "- | streaming"},
};

// What the host reads back about the plug-in's values.
struct host_values {
  std::int64_t lo;
  std::int32_t rate, rate_index, att_index, mgc_index;
};

std::string changes(const host_values& a, const host_values& b) {
  std::string out;
  auto note = [&](const char* label, std::int64_t before, std::int64_t after) {
    if (before != after) out += std::string(out.empty() ? " | " : " ") + label + "=" + num(after);
  };
  note("lo", a.lo, b.lo);
  note("rate", a.rate, b.rate);
  note("rate idx", a.rate_index, b.rate_index);
  note("att idx", a.att_index, b.att_index);
  note("mgc idx", a.mgc_index, b.mgc_index);
  return out;
}

class PluginExports : public lifecycle_fixture,
                      public testing::WithParamInterface<std::tuple<export_case, start_state>> {
protected:
  host_values values() const {
    return {fn.GetHWLO64(), static_cast<std::int32_t>(fn.GetHWSR()), fn.ExtIoGetActualSrateIdx(),
            fn.GetActualAttIdx(), fn.ExtIoGetActualMgcIdx()};
  }

  void enter(start_state state) {
    switch (state) {
      case start_state::fresh: break;
      case start_state::no_receiver:
        install_recorder();
        sim_set_device_count(0);
        break;
      case start_state::open:
        install_recorder();
        init_hw();
        ASSERT_TRUE(received(6));  // hello, serial, rate, attenuator, stage, gain
        break;
      case start_state::streaming:
        install_recorder();
        start_streaming();
        break;
    }
  }

  static const char* expected(const export_case& c, start_state state) {
    switch (state) {
      case start_state::fresh: return c.fresh;
      case start_state::no_receiver: return c.no_receiver;
      case start_state::open: return c.open;
      case start_state::streaming: return c.streaming;
    }
    return "";
  }
};

// The number of codes after "sent" in an expected outcome.
std::uint32_t packets_named(const std::string& outcome) {
  const std::string head = " | sent ";
  const std::size_t at = outcome.find(head);
  if (at == std::string::npos) return 0;
  const std::size_t end = outcome.find(" | ", at + head.size());
  const std::string codes = outcome.substr(at + head.size(), end - at - head.size());
  return static_cast<std::uint32_t>(std::count(codes.begin(), codes.end(), ' ') + 1);
}

TEST_P(PluginExports, GiveTheirResultInEveryState) {
  const auto& c = std::get<0>(GetParam());
  const auto& state = std::get<1>(GetParam());
  ASSERT_NO_FATAL_FAILURE(enter(state));
  host_values before = values();
  recorder_.clear();
  std::uint32_t first_packet = sim_packet_count();

  std::string outcome;
  captured_stdout([&] { outcome = c.run(fn); });
  outcome += changes(before, values());
  std::vector<std::uint32_t> statuses;
  for (std::int32_t s : recorder_.status_codes()) statuses.push_back(static_cast<std::uint32_t>(s));
  outcome += list("status", statuses);
  outcome += list("sent", commands_since(first_packet, packets_named(expected(c, state))));
  outcome += " | " + observed_state();
  EXPECT_EQ(outcome, expected(c, state));
}

std::string case_label(const testing::TestParamInfo<std::tuple<export_case, start_state>>& info) {
  std::string label;
  for (const char* p = std::get<0>(info.param).call; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p)))
      label += *p;
    else if (*p == '-')
      label += "minus";
    else if (!label.empty() && label.back() != '_')
      label += '_';
  }
  while (!label.empty() && label.back() == '_') label.pop_back();
  return label + "_" + state_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    AllStates, PluginExports,
    testing::Combine(testing::ValuesIn(export_cases),
                     testing::Values(start_state::fresh, start_state::no_receiver,
                                     start_state::open, start_state::streaming)),
    case_label);

// ---------------------------------------------------------------------------
// Repeated and out-of-order lifecycle calls.

class PluginLifecycle : public lifecycle_fixture {
protected:
  // What the recorder's sinks keep, on the plug-in's streaming thread. They
  // are members so that they outlive the last block, which may come as late
  // as the close in TearDown.
  counter_sink counter_;
  std::atomic<bool> closed_{false};
  std::atomic<int> blocks_while_closed_{0};
};

TEST_F(PluginLifecycle, StopHWTwiceStopsTwiceAndCloseHWTwiceClosesOnce) {
  install_recorder();
  start_streaming();
  std::uint32_t first = sim_packet_count();
  fn.StopHW();
  fn.StopHW();
  EXPECT_EQ(commands_since(first), (std::vector<std::uint32_t>{7, 7}));
  EXPECT_EQ(receiver_state().stop_count, 2u);
  EXPECT_FALSE(receiver_state().streaming);
  EXPECT_TRUE(fn.OpenHW());

  captured_stdout([&] { fn.CloseHW(); });
  std::uint32_t after_close = sim_packet_count();
  EXPECT_EQ(received_codes().back(), 10u);
  captured_stdout([&] { fn.CloseHW(); });
  EXPECT_EQ(sim_packet_count(), after_close) << "a second CloseHW sent something";
  EXPECT_EQ(receiver_state().goodbye_count, 1u);
  EXPECT_FALSE(fn.OpenHW());
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
}

TEST_F(PluginLifecycle, StartHWWhileStreamingRestartsTheOneStream) {
  sim_set_content(SIM_CONTENT_COUNTER);
  recorder_.set_sink(
      [this](const std::uint8_t* data, std::int32_t count) { counter_.take(data, count); });
  install_recorder();
  start_streaming();
  std::uint32_t first = sim_packet_count();
  ASSERT_TRUE(recorder_.wait_blocks(10, generous));

  EXPECT_EQ(fn.StartHW(100'000'000), block_samples);
  std::uint64_t before = recorder_.block_count();
  ASSERT_TRUE(recorder_.wait_blocks(before + 20, generous));
  EXPECT_EQ(commands_since(first), (std::vector<std::uint32_t>{2, 6}))
      << "tuned and started again, without a stop";
  EXPECT_EQ(receiver_state().start_count, 2u);
  EXPECT_TRUE(receiver_state().streaming);
  EXPECT_EQ(counter_.breaks.load(), 0u) << "every sample once and in order: one stream, one reader";
  EXPECT_TRUE(recorder_.blocks_uniform());
  EXPECT_EQ(sim_get_call_counts().open_handles, 1u);
}

TEST_F(PluginLifecycle, InitHWAgainKeepsTheDeviceAndSendsOnlyTheRate) {
  install_recorder();
  init_hw();
  ASSERT_TRUE(received(6));
  std::uint32_t first = sim_packet_count();
  std::uint32_t creates = sim_get_call_counts().create;
  bool ok = false;
  init_hw(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(commands_since(first), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(sim_get_call_counts().create, creates) << "a second device was opened";
  EXPECT_EQ(sim_get_call_counts().open_handles, 1u);

  // After a close the device is opened again and told every default.
  captured_stdout([&] { fn.CloseHW(); });
  first = sim_packet_count();
  init_hw(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(commands_since(first), (std::vector<std::uint32_t>{9, 65, 5, 3, 8, 4}));
  EXPECT_EQ(fn.GetActualAttIdx(), 5);
  EXPECT_EQ(fn.ExtIoGetActualMgcIdx(), 2);
  EXPECT_EQ(hw_type_, 3);
}

TEST_F(PluginLifecycle, CloseHWWhileStreamingEndsTheStreamBeforeItCloses) {
  // The start returns once the receiver has it, so the new stream's first
  // blocks may come before StartHW64 returns: only a block that comes while
  // the receiver does not stream is an old thread's.
  recorder_.set_sink([this](const std::uint8_t*, std::int32_t) {
    if (closed_.load() && !receiver_state().streaming) blocks_while_closed_.fetch_add(1);
  });
  install_recorder();
  start_streaming();
  captured_stdout([&] { fn.CloseHW(); });
  closed_.store(true);
  EXPECT_FALSE(fn.OpenHW());
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
  EXPECT_FALSE(receiver_state().streaming);
  EXPECT_EQ(received_codes().back(), 10u);

  // Reopening takes a while; a streaming thread that outlived the close
  // would deliver blocks, or touch the released device, meanwhile.
  captured_stdout([&] { EXPECT_EQ(fn.StartHW64(100'000'000), block_samples); });
  closed_.store(false);
  std::uint64_t before = recorder_.block_count();
  EXPECT_TRUE(recorder_.wait_blocks(before + 3, generous));
  EXPECT_EQ(blocks_while_closed_.load(), 0);
  EXPECT_EQ(sim_get_call_counts().open_handles, 1u);
}

TEST_F(PluginLifecycle, SetCallbackAgainReplacesTheFirstCallback) {
  install_recorder();
  fn.SetCallback(second_callback);
  EXPECT_FALSE(fn.OpenHW());
  EXPECT_EQ(second_calls.att_changed_calls.load(), 1);
  EXPECT_EQ(second_calls.q_first_calls.load(), 1);

  init_hw();
  ASSERT_EQ(fn.StartHW64(1'090'000'000), block_samples);
  EXPECT_TRUE(eventually([] { return second_calls.blocks.load() >= 5; }, generous));
  EXPECT_EQ(fn.SetHWLO64(-1), 0);  // clamped: status call 101
  EXPECT_EQ(second_calls.other_status.load(), 1);
  EXPECT_TRUE(recorder_.status_codes().empty());
  EXPECT_EQ(recorder_.block_count(), 0u);

  // And back while blocks flow: the streaming thread takes the new callback
  // at its next block, so the second one gets at most the block in hand.
  install_recorder();
  ASSERT_TRUE(recorder_.wait_blocks(1, generous));
  int second_blocks = second_calls.blocks.load();
  ASSERT_TRUE(recorder_.wait_blocks(5, generous));
  EXPECT_EQ(second_calls.blocks.load(), second_blocks);
  EXPECT_TRUE(fn.OpenHW());
  EXPECT_EQ(recorder_.status_codes(),
            (std::vector<std::int32_t>{EXTIO_STATUS_ATT_CHANGED, EXTIO_STATUS_Q_FIRST}));
  EXPECT_EQ(second_calls.att_changed_calls.load(), 1);
}

// Ways in which the lazy open can fail, and the exports that open lazily.
struct open_failure {
  const char* what;
  void (*inject)();
  void (*clear)();
};

const open_failure open_failures[] = {
    {"no receiver attached", [] { sim_set_device_count(0); }, [] { sim_set_device_count(1); }},
    {"the bridge cannot be opened", [] { sim_fail_create(true); }, [] { sim_fail_create(false); }},
};

struct lazy_opener {
  const char* call;
  std::int64_t (*run)(const exports&);
  std::int64_t failed;
  std::int64_t opened;
};

const lazy_opener lazy_openers[] = {
    {"InitHW", [](const exports& f) { return std::int64_t{f.InitHW(nullptr, nullptr, nullptr)}; },
     1, 1},
    {"StartHW", [](const exports& f) { return std::int64_t{f.StartHW(100'000'000)}; }, -1, 4096},
    {"StartHW64", [](const exports& f) { return f.StartHW64(100'000'000); }, -1, 4096},
};

TEST_F(PluginLifecycle, AFailedLazyOpenLeavesItClosedAndTheNextCallOpens) {
  install_recorder();
  for (const lazy_opener& opener : lazy_openers) {
    for (const open_failure& failure : open_failures) {
      SCOPED_TRACE(std::string(opener.call) + ", " + failure.what);
      failure.inject();
      std::uint32_t packets = sim_packet_count();
      std::int64_t result = 0;
      captured_stdout([&] { result = opener.run(fn); });
      EXPECT_EQ(result, opener.failed);
      EXPECT_FALSE(fn.OpenHW());
      EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
      EXPECT_EQ(sim_packet_count(), packets);
      // The same call again, now that it can succeed.
      failure.clear();
      captured_stdout([&] { result = opener.run(fn); });
      EXPECT_EQ(result, opener.opened);
      EXPECT_TRUE(fn.OpenHW());
      EXPECT_EQ(sim_get_call_counts().open_handles, 1u);
      captured_stdout([&] { fn.CloseHW(); });
      EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
    }
  }
}

// However the host comes to its first start, without an InitHW or after one
// that opened nothing, the receiver runs with the values the host reads: the
// defaults, never zeros.
TEST_F(PluginLifecycle, AStartWithoutAGoodInitHwSendsTheValuesItReports) {
  struct way_in {
    const char* what;
    std::function<void()> before_start;
    std::uint32_t receiver;  // the one that opens
  };
  const way_in ways[] = {
      {"no InitHW", [] {}, 0},
      {"an InitHW that found no receiver",
       [this] {
         sim_set_device_count(0);
         init_hw();
         sim_set_device_count(1);
       },
       0},
      {"an InitHW that did not find the receiver the host chose",
       [this] {
         fn.ExtIoSetSetting(6, "7a5e00c0ffee4427");  // receiver 1, attached only later
         init_hw();
         sim_set_device_count(2);
       },
       1},
  };
  for (const way_in& way : ways) {
    SCOPED_TRACE(way.what);
    way.before_start();
    EXPECT_FALSE(fn.OpenHW());
    ASSERT_TRUE(sim_select_receiver(way.receiver));
    const std::uint32_t first = sim_packet_count();
    std::int64_t block = 0;
    captured_stdout([&] { block = fn.StartHW64(100'000'000); });
    ASSERT_EQ(block, block_samples);
    EXPECT_EQ(fn.GetHWSR(), 625'000);
    EXPECT_EQ(fn.ExtIoGetActualSrateIdx(), 5);
    EXPECT_EQ(fn.GetActualAttIdx(), 5);
    EXPECT_EQ(fn.ExtIoGetActualMgcIdx(), 2);
    std::vector<char> name(1024), value(1024);
    ASSERT_EQ(fn.ExtIoGetSetting(1, name.data(), value.data()), 0);
    EXPECT_STREQ(value.data(), "625000");
    // Entry 5 is 20 dB of attenuation after the 40 dB stage; gain entry 2 is 20 dB.
    EXPECT_TRUE(eventually([] { return receiver_state().streaming; }, generous));
    const sim_receiver_state rx = receiver_state();
    EXPECT_EQ(int{rx.attenuation}, 20);
    EXPECT_EQ(int{rx.gain_stage}, 0x01);
    EXPECT_EQ(int{rx.gain}, 20);
    bool rate_sent = false;
    const std::vector<sim_packet> packets = received_packets();
    for (std::size_t i = first; i < packets.size(); ++i)
      rate_sent = rate_sent || (packets[i].code == test_support::cmd_sample_rate &&
                                payload_value(packets[i], 4) == 625'000);
    EXPECT_TRUE(rate_sent) << "the receiver was not told the rate GetHWSR reports";
    captured_stdout([&] { fn.CloseHW(); });
    host::unload(plugin_);
    sim_reset();
    sim_set_pipe_timeout_ms(2000);
    std::string error;
    ASSERT_TRUE(host::load(EXTIO_PLUGIN_PATH, plugin_, &error)) << error;
    fn = plugin_.fn;
  }
}

// ---------------------------------------------------------------------------
// Host threads racing each other, the plug-in's threads and a device fault.
// Worker threads record what went wrong; the main thread asserts.

class PluginRace : public lifecycle_fixture {
protected:
  void SetUp() override {
    lifecycle_fixture::SetUp();
    sim_set_pipe_timeout_ms(patient_pipe_timeout_ms);
  }
};

TEST_F(PluginRace, ControlsWhileAnotherThreadStopsAndStarts) {
  constexpr int control_rounds = 60;
  constexpr int start_stop_cycles = 30;
  install_recorder();
  start_streaming();
  std::atomic<int> wrong_results{0};
  host_threads threads;
  threads.run([&] {
    for (int i = 0; i < control_rounds; ++i) {
      if (fn.SetHWLO64(100'000'000 + 1000 * i) != 0) wrong_results.fetch_add(1);
      if (fn.SetAttenuator(i % 2 == 0 ? 6 : 5) != 0) wrong_results.fetch_add(1);
      if (fn.ExtIoSetSrate(5 + i % 5) != 0) wrong_results.fetch_add(1);
    }
  });
  threads.run([&] {
    for (int i = 0; i < start_stop_cycles; ++i) {
      fn.StopHW();
      if (fn.StartHW64(100'000'000) != block_samples) wrong_results.fetch_add(1);
    }
  });
  threads.join_within(race_deadline);
  EXPECT_EQ(wrong_results.load(), 0);

  // The last of each kind reached the receiver last; earlier ones still
  // queued behind it were superseded.
  ASSERT_TRUE(send_marker(0).has_value());
  sim_receiver_state rx = receiver_state();
  EXPECT_EQ(rx.start_count, 1u + start_stop_cycles);
  EXPECT_EQ(rx.stop_count, static_cast<std::uint32_t>(start_stop_cycles));
  EXPECT_EQ(rx.sample_rate_hz, 39'062u);  // index 9
  EXPECT_EQ(rx.attenuation, 20u);         // index 5: attenuation 20, gain stage 40
  EXPECT_EQ(rx.gain_stage, 0x01u);
  auto codes = received_codes();
  EXPECT_LE(std::count(codes.begin(), codes.end(), 5u), 1 + control_rounds);
  EXPECT_LE(std::count(codes.begin(), codes.end(), 3u), 1 + control_rounds);
  EXPECT_EQ(rx.malformed_count, 0u);

  EXPECT_TRUE(fn.OpenHW());
  EXPECT_TRUE(rx.streaming);
  std::uint64_t blocks = recorder_.block_count();
  EXPECT_TRUE(recorder_.wait_blocks(blocks + 3, generous));
  EXPECT_TRUE(recorder_.blocks_uniform());
  EXPECT_EQ(sim_get_call_counts().open_handles, 1u);
}

// The host's control calls, one round, paced so that the command queue stays
// short; what each call may answer depends on whether the watchdog has
// closed the device yet.
void control_round(const exports& f, int round, bool closed_before, std::atomic<int>& wrong) {
  if (f.SetHWLO64(433'920'000) != 0) wrong.fetch_add(1);
  std::int32_t rate = f.ExtIoSetSrate(5);
  if (rate != 0 && rate != 1) wrong.fetch_add(1);
  if (closed_before && rate != 1) wrong.fetch_add(1);  // refused without a device
  std::int32_t att = f.SetAttenuator(round % 2 == 0 ? 6 : 5);
  if (att != 0 && att != 1) wrong.fetch_add(1);
  if (f.GetStatus() != 0) wrong.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The next read of the stream pipe fails, once.
void inject_stream_fault() { sim_fail_next_stream_read(); }

TEST_F(PluginRace, StreamFaultWhileTheHostKeepsCalling) {
  install_recorder();
  start_streaming(433'920'000);
  std::atomic<bool> closed_seen{false};
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::atomic<int> wrong_results{0};
  bool closed = false;
  std::string out = captured_stdout([&] {
    host_threads threads;
    threads.run([&] {
      while (!stop.load()) {
        control_round(fn, rounds.load(), closed_seen.load(), wrong_results);
        rounds.fetch_add(1);
      }
    });
    eventually([&] { return rounds.load() >= 10; }, generous);
    inject_stream_fault();
    closed = eventually([] { return sim_get_call_counts().open_handles == 0; }, generous);
    closed_seen.store(true);
    int seen = rounds.load();
    eventually([&] { return rounds.load() >= seen + 20; }, generous);
    stop.store(true);
    threads.join_within(race_deadline);
  });
  ASSERT_TRUE(closed) << "the watchdog did not close the faulty device";
  EXPECT_NE(out.find("error: can not read data from device!"), std::string::npos) << out;
  EXPECT_EQ(wrong_results.load(), 0);
  EXPECT_FALSE(fn.OpenHW());
  EXPECT_EQ(fn.GetStatus(), 0);
  EXPECT_EQ(fn.GetHWLO64(), 433'920'000);
  EXPECT_EQ(receiver_state().goodbye_count, 1u);

  // A restart opens the device again and streams.
  sim_fail_stream_read(0, false);
  captured_stdout([&] { EXPECT_EQ(fn.StartHW64(433'920'000), block_samples); });
  std::uint64_t blocks = recorder_.block_count();
  EXPECT_TRUE(recorder_.wait_blocks(blocks + 3, generous));
  EXPECT_TRUE(fn.OpenHW());
  EXPECT_EQ(sim_get_call_counts().open_handles, 1u);
}

TEST_F(PluginRace, StartStopCyclesAndControlsThroughAStreamFault) {
  install_recorder();
  start_streaming();
  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::atomic<int> rounds{0};
  std::atomic<int> wrong_results{0};
  bool fault_handled = false;
  captured_stdout([&] {
    host_threads threads;
    threads.run([&] {
      while (!stop.load()) {
        fn.StopHW();
        // The device is open again after a fault closed it.
        if (fn.StartHW64(100'000'000) != block_samples) wrong_results.fetch_add(1);
        cycles.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // room for the watchdog
      }
    });
    threads.run([&] {
      while (!stop.load()) {
        control_round(fn, rounds.load(), false, wrong_results);
        rounds.fetch_add(1);
      }
    });
    eventually([&] { return cycles.load() >= 3; }, generous);
    inject_stream_fault();
    fault_handled = eventually([] { return receiver_state().goodbye_count >= 1; }, generous);
    int seen = cycles.load();
    eventually([&] { return cycles.load() >= seen + 5; }, generous);
    stop.store(true);
    threads.join_within(race_deadline);
  });
  ASSERT_TRUE(fault_handled) << "the watchdog did not close the faulty device";
  EXPECT_EQ(wrong_results.load(), 0);

  // The last call was a start: the plug-in streams from a device opened anew.
  EXPECT_TRUE(fn.OpenHW());
  EXPECT_EQ(fn.GetStatus(), 0);
  EXPECT_EQ(sim_get_call_counts().open_handles, 1u);
  std::uint64_t blocks = recorder_.block_count();
  EXPECT_TRUE(recorder_.wait_blocks(blocks + 3, generous));
  ASSERT_TRUE(send_marker(0).has_value());
  EXPECT_EQ(receiver_state().hello_count, 2u);
  EXPECT_EQ(receiver_state().goodbye_count, 1u);
  EXPECT_TRUE(receiver_state().streaming);
}

// ---------------------------------------------------------------------------
// Calling convention. On 32-bit Windows the exports clean their own
// arguments off the stack and the callback leaves that to its caller; a
// mismatch moves the stack pointer by the argument bytes at every call, which
// a thousand rounds of every export turn into a moved frame and overwritten
// locals. Elsewhere there is one convention and the test costs little.

// Where the stack is now: the stack pointer in a frame of its own, a fixed
// distance below the caller's. Read from the register rather than taken
// from a local, which a sanitizer may keep on a stack of its own.
[[gnu::noinline]] std::uintptr_t stack_position() {
  std::uintptr_t sp;
#if defined(__i386__)
  asm volatile("movl %%esp, %0" : "=r"(sp));
#elif defined(__x86_64__)
  asm volatile("movq %%rsp, %0" : "=r"(sp));
#else
  volatile char here = 0;
  sp = reinterpret_cast<std::uintptr_t>(&here);
#endif
  return sp;
}

struct convention_report {
  bool canaries_intact;
  std::uintptr_t stack_before, stack_after;
  int wrong_results;
};

// Calls each of the 30 exports with valid arguments, round after round. With
// a device a round opens, streams, stops and closes it; without one, every
// export answers as in the closed state.
#if defined(__clang__)
#define TAVIK_NO_CLONE
#else
#define TAVIK_NO_CLONE gnu::noclone
#endif
[[gnu::noinline, TAVIK_NO_CLONE]] convention_report call_every_export(const exports& f, int rounds,
                                                                      bool device) {
  volatile std::uint32_t canary_low = 0x7A5E441Du;
  volatile std::uint64_t canary_wide = 0x0DDBA11C0FFEE441ull;
  int wrong = 0;
  auto expect = [&](bool ok) { wrong += ok ? 0 : 1; };
  char name[16];
  char model[16];
  char description[1024];
  char value[1024];
  char agc[16];
  volatile std::uint32_t canary_high = 0xB0A710ADu;
  std::uintptr_t before = stack_position();

  for (int i = 0; i < rounds; ++i) {
    f.SetCallback(second_callback);
    // Without a device every lazy open still costs the library's pause in
    // its enumeration, so the three exports that open run every 25th round.
    if (device || i % 25 == 0) {
      std::int32_t type = -1;
      expect(f.InitHW(name, model, &type));
      expect(type == (device ? 3 : -1));
      expect(f.StartHW(100'000'000 + i) == (device ? 4096 : -1));
      expect(f.StartHW64(12'400'000'000 - i) == (device ? 4096 : -1));
    }
    expect(f.OpenHW() == device);
    f.VersionInfo(i, -i, std::numeric_limits<std::int32_t>::max());
    expect(f.GetStatus() == 0);
    expect(f.SetHWLO(50'000'000 + i) == 0);
    expect(f.GetHWLO() == 50'000'000 + i);
    std::int64_t lo = device ? 6'000'000'000 + i : (std::int64_t{1} << 40) + i;
    expect(f.SetHWLO64(lo) == 0);
    expect(f.GetHWLO64() == lo);
    expect(f.GetHWSR() == 625'000);
    double rate = 0;
    expect(f.ExtIoGetSrates(i % 10, &rate) == (device ? 0 : 1));
    expect(f.ExtIoSetSrate(5) == (device ? 0 : 1));
    expect(f.ExtIoGetActualSrateIdx() == 5);
    expect(f.ExtIoGetBandwidth(i % 10) == (device ? 0 : 1));
    float db = 0;
    expect(f.GetAttenuators(i % 8, &db) == (device ? 0 : 1));
    expect(f.SetAttenuator(i % 8) == (device ? 0 : 1));
    expect(f.GetActualAttIdx() == (device ? i % 8 : 5));
    expect(f.ExtIoGetMGCs(i % 4, &db) == (device ? 0 : 1));
    expect(f.ExtIoSetMGC(i % 4) == (device ? 0 : 1));
    expect(f.ExtIoGetActualMgcIdx() == (device ? i % 4 : 2));
    expect(f.ExtIoGetAGCs(0, agc) == 0);
    expect(f.ExtIoGetActualAGCidx() == -1);
    expect(f.ExtIoSetAGC(i) == 1);
    expect(f.ExtIoShowMGC(i % 2) == (i % 2 == 0 ? 1 : 0));
    expect(f.ExtIoGetSetting(i % 5, description, value) == 0);
    f.ExtIoSetSetting(0, "77");
    expect(f.GetHWLO64() == 77);
    f.StopHW();
    f.CloseHW();
    expect(!f.OpenHW());
  }

  std::uintptr_t after = stack_position();
  bool intact = canary_low == 0x7A5E441Du && canary_wide == 0x0DDBA11C0FFEE441ull &&
                canary_high == 0xB0A710ADu;
  return {intact, before, after, wrong};
}

class PluginCallingConvention : public lifecycle_fixture {};

TEST_F(PluginCallingConvention, AThousandRoundsOfEveryExportKeepTheStackInPlace) {
  sim_set_device_count(0);
  convention_report report{};
  captured_stdout([&] { report = call_every_export(fn, 1000, false); });
  EXPECT_TRUE(report.canaries_intact);
  EXPECT_EQ(report.stack_after, report.stack_before);
  EXPECT_EQ(report.wrong_results, 0);
  EXPECT_EQ(second_calls.att_changed_calls.load(), 2000);  // two OpenHW calls a round
  EXPECT_EQ(second_calls.q_first_calls.load(), 2000);

  sim_set_device_count(1);
  second_calls.clear();
  captured_stdout([&] { report = call_every_export(fn, 20, true); });
  EXPECT_TRUE(report.canaries_intact);
  EXPECT_EQ(report.stack_after, report.stack_before);
  EXPECT_EQ(report.wrong_results, 0);
  EXPECT_EQ(second_calls.att_changed_calls.load(), 40);
  EXPECT_EQ(sim_get_call_counts().open_handles, 0u);
}

// ---------------------------------------------------------------------------
// The host's loader.

std::string device_library_path() {
#if defined(_WIN32)
  return "tavik.dll";
#else
  std::string plugin = EXTIO_PLUGIN_PATH;
  return plugin.substr(0, plugin.rfind('/') + 1) + "libtavik.so";
#endif
}

TEST(ExtioHost, LoadsALibraryThatIsNoPluginAndNamesEveryExportMissing) {
  host::plugin p;
  std::string error;
  std::string path = device_library_path();
  ASSERT_TRUE(host::load(path.c_str(), p, &error)) << error;
#define EXPORT_NAME(result, name, args) #name,
  const std::vector<std::string> all_exports = {EXTIO_EXPORTS(EXPORT_NAME)};
#undef EXPORT_NAME
  EXPECT_EQ(p.missing, all_exports);
#define EXPECT_SLOT_EMPTY(result, name, args) EXPECT_EQ(p.fn.name, nullptr) << #name;
  EXTIO_EXPORTS(EXPECT_SLOT_EMPTY)
#undef EXPECT_SLOT_EMPTY
  host::unload(p);
  EXPECT_EQ(p.library, nullptr);
}

TEST(ExtioHost, FailsWithAReasonForAPathWithNoLibrary) {
#if defined(_WIN32)
  const std::string path = "no_such_dir\\extio_nothing.dll";
#else
  const std::string path = "/no_such_dir/extio_nothing.so";
#endif
  host::plugin p;
  std::string error;
  EXPECT_FALSE(host::load(path.c_str(), p, &error));
  const std::string head = "cannot load " + path + ": ";
  EXPECT_EQ(error.substr(0, head.size()), head);
  EXPECT_GT(error.size(), head.size()) << "no reason given";
  EXPECT_EQ(p.library, nullptr);
  EXPECT_TRUE(p.missing.empty());
}

}  // namespace
