// The bridges' state: devices, handles, the bus, the receivers' stream
// clocks, and the defaults that sim_reset restores.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sim/emulator.h"

namespace sim {

namespace {

constexpr std::uint32_t default_driver_version = 0x0103000A;   // 1.3.10
constexpr std::uint32_t default_library_version = 0x01030008;  // 1.3.8
constexpr std::uint64_t default_serial_number = 0x7A5E00C0FFEE4417;
constexpr std::uint64_t serial_step = 0x10;  // between the serial numbers of receivers i and i + 1
constexpr std::uint8_t gain_stage_0db = 0xFF;
constexpr std::uintptr_t first_handle = 0x7A5E0010;
constexpr std::uintptr_t handle_step = 0x10;

constexpr std::uint16_t ftdi_vendor_id = 0x0403;
constexpr std::uint16_t ft601_product_id = 0x601F;
constexpr char bridge_product[] = "FTDI SuperSpeed-FIFO Bridge";
// How the emulated D3XX lists its bridges: the chip's product name would
// pass for a real bridge in every device list, so the listing says what it is.
constexpr char listed_description[] = "Emulated SuperSpeed-FIFO Bridge";
static_assert(sizeof listed_description <= sizeof(sim_device_info::description));

// USB string descriptors as the chip stores them: length, type 3, UTF-16LE text.
std::size_t put_string_descriptor(std::uint8_t* out, std::string_view text) {
  out[0] = static_cast<std::uint8_t>(2 + 2 * text.size());
  out[1] = 0x03;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out[2 + 2 * i] = static_cast<std::uint8_t>(text[i]);
    out[3 + 2 * i] = 0;
  }
  return 2 + 2 * text.size();
}

// A chip fresh from the factory: four channels, FT245 mode, no optional
// features, which is not what the receiver needs.
std::array<std::uint8_t, SIM_CONFIG_SIZE> factory_config() {
  FT_60XCONFIGURATION c{};
  c.VendorID = ftdi_vendor_id;
  c.ProductID = ft601_product_id;
  std::size_t at = 0;
  at += put_string_descriptor(c.StringDescriptors + at, "FTDI");
  at += put_string_descriptor(c.StringDescriptors + at, bridge_product);
  put_string_descriptor(c.StringDescriptors + at, "000000000001");
  const std::uint8_t power[] = {0x09, 0xE0, 0x60, 0x00, 0x00};
  std::memcpy(c.PowerAndReserved, power, sizeof power);
  c.FIFOClock = 0;
  c.FIFOMode = 0;
  c.ChannelConfig = 0;
  c.OptionalFeatureSupport = 0;
  const std::uint8_t gpio[] = {0xE4, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(c.GpioAndFlash, gpio, sizeof gpio);
  std::array<std::uint8_t, SIM_CONFIG_SIZE> bytes;
  static_assert(sizeof c == SIM_CONFIG_SIZE);
  std::memcpy(bytes.data(), &c, sizeof c);
  return bytes;
}

device factory_device(std::uint32_t index) {
  device d{};
  d.info.flags = FT_FLAGS_SUPERSPEED;
  d.info.type = 601;
  d.info.id = std::uint32_t{ftdi_vendor_id} << 16 | ft601_product_id;
  std::snprintf(d.info.serial, sizeof d.info.serial, "TVK4417%02u", static_cast<unsigned>(index));
  std::snprintf(d.info.description, sizeof d.info.description, "%s", listed_description);
  d.chip_config = factory_config();
  d.config_writes = 0;
  return d;
}

bool env_number(const char* name, int base, unsigned long long* out) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, base);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

// The settings of the environment that every receiver takes.
void apply_environment(receiver& rx) {
  unsigned long long n = 0;
  if (const char* content = std::getenv("TAVIK_SIM_CONTENT")) {
    if (std::string_view(content) == "scene") rx.content = SIM_CONTENT_SCENE;
    if (std::string_view(content) == "counter") rx.content = SIM_CONTENT_COUNTER;
  }
  if (const char* pacing = std::getenv("TAVIK_SIM_PACING")) {
    if (std::string_view(pacing) == "realtime") rx.pacing = SIM_PACING_REALTIME;
    if (std::string_view(pacing) == "unthrottled") rx.pacing = SIM_PACING_UNTHROTTLED;
  }
  // Receiver i's serial number is receiver 0's plus 16 i: each is its own,
  // also in its first 15 digits (all an ExtIO host's model field holds).
  if (env_number("TAVIK_SIM_SERIAL", 16, &n)) rx.serial_number = n + serial_step * rx.index;
  if (const char* text = std::getenv("TAVIK_SIM_PPM")) {
    char* end = nullptr;
    const double ppm = std::strtod(text, &end);
    if (end != text && *end == '\0' && std::isfinite(ppm)) rx.reference_ppm = ppm;
  }
  if (const char* text = std::getenv("TAVIK_SIM_CARRIER")) {
    unsigned long long hz = 0;
    int dbfs = 0;
    char end = 0;
    if (std::sscanf(text, "%llu:%d%c", &hz, &dbfs, &end) == 2 && dbfs <= 0) rx.extra = {hz, dbfs};
  }
  if (const char* timing = std::getenv("TAVIK_SIM_TIMING")) {
    if (std::string_view(timing) == "ideal") rx.timing.model = SIM_TIMING_IDEAL;
    if (std::string_view(timing) == "windows") rx.timing.model = SIM_TIMING_WINDOWS;
    if (std::string_view(timing) == "linux") rx.timing.model = SIM_TIMING_LINUX;
  }
  if (env_number("TAVIK_SIM_RECEIVER_BUFFER", 10, &n) && n <= 0xFFFFFFFFull)
    rx.timing.receiver_buffer_bytes = static_cast<std::uint32_t>(n);
  if (const char* text = std::getenv("TAVIK_SIM_HICCUP")) {
    unsigned hold = 0, every = 0;
    char end = 0;
    if (std::sscanf(text, "%u/%u%c", &hold, &every, &end) == 2 && hold < every) {
      rx.hiccup.hold = std::chrono::milliseconds(hold);
      rx.hiccup.every = std::chrono::milliseconds(every);
    }
  }
}

void apply_environment(emulator& e) {
  unsigned long long n = 0;
  if (env_number("TAVIK_SIM_DEVICES", 10, &n)) set_attached(e, static_cast<std::uint32_t>(n));
  for (receiver& rx : e.receivers) apply_environment(rx);
  if (env_number("TAVIK_SIM_STREAM_FAULT_AFTER", 10, &n) && n < 0xFFFFFFFFull) {
    e.fail.stream_nth = static_cast<std::uint32_t>(n + 1);
    e.fail.stream_and_after = true;
  }
  if (env_number("TAVIK_SIM_TIMEOUT_MS", 10, &n) && n <= 0xFFFFFFFFull)
    e.timeout_ms = static_cast<std::uint32_t>(n);
  if (const char* model = std::getenv("TAVIK_SIM_D3XX")) {
    if (std::string_view(model) == "1.0") e.d3xx_model = SIM_D3XX_1_0;
    if (std::string_view(model) == "1.1") e.d3xx_model = SIM_D3XX_1_1;
  }
  if (const char* path = std::getenv("TAVIK_SIM_STATUS_FILE")) e.status_file = path;
  // A name that is no plain word shares nothing.
  if (const char* bus = std::getenv("TAVIK_SIM_BUS")) set_bus(e, bus);
}

void reset(receiver& rx, std::uint32_t index) {
  rx.index = index;
  rx.state = {};
  rx.state.sample_rate_hz = SIM_DEFAULT_SAMPLE_RATE;
  rx.state.gain_stage = gain_stage_0db;
  rx.serial_number = default_serial_number + serial_step * index;
  rx.packets.clear();
  rx.reply_mode = SIM_REPLY_NORMAL;
  rx.reply_arg = 0;
  rx.scripted.clear();
  rx.replies.clear();
  rx.reply_offset = 0;
  rx.late_reads = 0;
  rx.noise_state = 0x9E3779B9;
  rx.content = SIM_CONTENT_SCENE;
  rx.pacing = SIM_PACING_REALTIME;
  rx.paced_rate_hz = 0;
  rx.reference_ppm = 0;
  rx.extra = {};
  rx.stream = {};
  rx.bytes_delivered = 0;
  rx.timing = {};
  rx.hiccup = {};
}

// Whether this process has a handle on the receiver's bridge, live or unplugged.
bool has_handle(const emulator& e, const receiver& rx) {
  return std::any_of(e.handles.begin(), e.handles.end(),
                     [&](const auto& entry) { return entry.second->device_index == rx.index; });
}

}  // namespace

std::unique_ptr<emulator> power_on() {
  auto made = std::make_unique<emulator>();
  {
    std::lock_guard<state_lock> held(made->lock);
    made->next_handle = first_handle;
    reset(*made);
  }
  return made;
}

void reset(emulator& e) {
  for (auto& [value, h] : e.handles) {
    h->closed = true;
    end_queue(e, *h, FT_INVALID_HANDLE, false);
  }
  e.handles.clear();
  for (bus_lock& hold : e.bus_holds) bus_give_back(hold);
  e.bus.clear();
  ++e.resets;
  e.reset_time = steady::now();

  for (std::uint32_t i = 0; i < SIM_MAX_DEVICES; ++i) e.devices[i] = factory_device(i);
  e.attached = 1;
  e.listed = 0;
  e.driver_version = default_driver_version;
  e.library_version = default_library_version;
  e.timeout_ms = SIM_DEFAULT_TIMEOUT_MS;
  e.d3xx_model = SIM_D3XX_1_1;
  e.overlapped_record_bytes = 0;
  e.timed_calls = {};
  e.calls = {};
  e.fail = {};
  e.trace = false;

  for (std::uint32_t i = 0; i < SIM_MAX_DEVICES; ++i) reset(e.receivers[i], i);
  e.selected = 0;
  e.scenes = {};
  e.status_file.clear();
  e.status_receiver = 0;

  apply_environment(e);
  write_status(e, e.receivers[0], steady::now());
  e.changed.notify_all();
}

std::shared_ptr<handle> find_handle(emulator& e, FT_HANDLE value) {
  auto it = e.handles.find(reinterpret_cast<std::uintptr_t>(value));
  return it == e.handles.end() ? nullptr : it->second;
}

void set_attached(emulator& e, std::uint32_t count) {
  e.attached = std::min<std::uint32_t>(count, SIM_MAX_DEVICES);
  for (receiver& rx : e.receivers) serve_queues(e, rx, stream_now(rx));
  for (auto& [value, h] : e.handles) {
    if (h->device_index < e.attached) continue;
    h->unplugged = true;
    end_queue(e, *h, FT_IO_ERROR, false);
  }
  // A detached receiver has lost its power: it streams no more.
  for (std::uint32_t i = e.attached; i < SIM_MAX_DEVICES; ++i) {
    bus_give_back(e.bus_holds[i]);
    stop_stream(e, e.receivers[i]);
  }
  e.changed.notify_all();
}

bool set_bus(emulator& e, std::string_view name) {
  if (!name.empty() && !bus_name_valid(name)) return false;
  // A bridge open now was taken on the old bus, if any: it would be held on neither.
  for (const auto& [value, h] : e.handles)
    if (!h->unplugged) return false;
  e.bus = name;
  return true;
}

namespace {

// The device's open handle, if it has one; handles of a device since
// unplugged belong to no attached device.
const handle* open_handle_of(const emulator& e, std::uint32_t index, std::uintptr_t* value) {
  const handle* found = nullptr;
  for (const auto& [v, h] : e.handles) {
    if (h->device_index != index || h->unplugged) continue;
    found = h.get();
    if (value != nullptr) *value = v;
  }
  return found;
}

}  // namespace

FT_STATUS create_handle(emulator& e, std::uintptr_t index, FT_HANDLE* out) {
  *out = nullptr;
  if (index >= e.attached) return FT_DEVICE_NOT_FOUND;
  if (e.fail.create || (e.fail.create_from != 0 && e.calls.create >= e.fail.create_from))
    return FT_DEVICE_NOT_OPENED;
  const auto bridge = static_cast<std::uint32_t>(index);
  // One handle per device at a time, as FTDI's driver allows, in this
  // process or in another one on the bus.
  if (open_handle_of(e, bridge, nullptr) != nullptr) return FT_DEVICE_NOT_OPENED;
  if (!e.bus.empty() && !bus_take(e.bus_holds[bridge], e.bus, bridge)) return FT_DEVICE_NOT_OPENED;
  auto h = std::make_shared<handle>();
  h->device_index = bridge;
  // A program that uses one receiver has the status file show that one.
  if (e.status_receiver != bridge) {
    e.status_receiver = bridge;
    write_status(e, e.receivers[bridge], steady::now());
  }
  const std::uintptr_t value = e.next_handle;
  e.next_handle += handle_step;
  e.handles.emplace(value, std::move(h));
  *out = reinterpret_cast<FT_HANDLE>(value);
  return FT_OK;
}

void close_handle(emulator& e, const std::shared_ptr<handle>& h) {
  receiver& rx = receiver_of(e, *h);
  serve_queues(e, rx, stream_now(rx));
  end_queue(e, *h, FT_OPERATION_ABORTED, true);
  h->closed = true;
  // An unplugged handle gave its bridge back when it was detached.
  if (!h->unplugged) bus_give_back(e.bus_holds[h->device_index]);
  std::erase_if(e.handles, [&](const auto& entry) { return entry.second == h; });
  // Nobody is left to drain the receiver's FIFO.
  if (!has_handle(e, rx)) stop_stream(e, rx);
  e.changed.notify_all();
}

std::uint32_t fill_device_list(const emulator& e, FT_DEVICE_LIST_INFO_NODE* nodes) {
  const std::uint32_t count = std::min(e.listed, e.attached);
  for (std::uint32_t i = 0; i < count; ++i) {
    const sim_device_info& info = e.devices[i].info;
    FT_DEVICE_LIST_INFO_NODE& node = nodes[i];
    node = {};
    node.Type = info.type;
    node.ID = info.id;
    node.LocId = i + 1;
    static_assert(sizeof node.SerialNumber == sizeof info.serial);
    static_assert(sizeof node.Description == sizeof info.description);
    std::memcpy(node.SerialNumber, info.serial, sizeof node.SerialNumber);
    std::memcpy(node.Description, info.description, sizeof node.Description);
    node.Flags = info.flags;
    std::uintptr_t value = 0;
    if (open_handle_of(e, i, &value) != nullptr) {
      node.Flags |= FT_FLAGS_OPENED;
      node.ftHandle = reinterpret_cast<FT_HANDLE>(value);
    } else if (!e.bus.empty() && bus_held_elsewhere(e.bus_holds[i], e.bus, i)) {
      // Another process's handle is none of ours to show.
      node.Flags |= FT_FLAGS_OPENED;
    }
  }
  return count;
}

void start_stream(emulator& e, receiver& rx) {
  if (rx.state.streaming) return;
  // Requests that timed out while it was stopped did so before it started.
  serve_queues(e, rx, stream_now(rx));
  rx.state.streaming = true;
  rx.stream.running = true;
  // Bytes a stopped stream produced but nobody read are gone; the position
  // (and the counter pattern with it) runs on.
  rx.stream.stop_limit = rx.stream.position;
  timing_start(rx, stream_now(rx));
  rebase_stream(e, rx);
  rx.hiccup.origin = stream_now(rx);
  write_status(e, rx, steady::now());
  e.changed.notify_all();
}

void stop_stream(emulator& e, receiver& rx) {
  if (!rx.state.streaming) return;
  // The stream ends with a short transfer, which ends the queued read it lands in.
  end_queued_at_stop(e, rx);
  // What was produced up to now goes to the reads pending now, and no further.
  const steady::time_point now = stream_now(rx);
  const std::uint64_t produced =
      rx.pacing == SIM_PACING_REALTIME ? produced_bytes(rx, now) : rx.stream.position;
  // The device keeps what it holds for the reads pending now; the receiver makes no more.
  if (timing_applies(rx)) timing_account(rx, now);
  rx.state.streaming = false;
  rx.stream.running = false;
  rx.stream.stop_limit = produced;
  ++rx.stream.stops;
  write_status(e, rx, now);
  e.changed.notify_all();
}

std::uint32_t pacing_rate(const receiver& rx) {
  return rx.paced_rate_hz != 0 ? rx.paced_rate_hz : rx.state.sample_rate_hz;
}

std::uint64_t produced_bytes(const receiver& rx, steady::time_point now) {
  if (rx.pacing == SIM_PACING_UNTHROTTLED) return UINT64_MAX;
  const double seconds = std::chrono::duration<double>(now - rx.stream.epoch).count();
  const auto samples = static_cast<std::uint64_t>(std::max(0.0, seconds) * pacing_rate(rx));
  return std::max(rx.stream.position, rx.stream.bytes_at_epoch + samples * bytes_per_sample);
}

steady::time_point time_of_bytes(const receiver& rx, std::uint64_t bytes) {
  const std::uint64_t rate = pacing_rate(rx);
  if (rate == 0) return steady::time_point::max();
  if (bytes <= rx.stream.bytes_at_epoch) return rx.stream.epoch;
  const std::uint64_t samples =
      (bytes - rx.stream.bytes_at_epoch + bytes_per_sample - 1) / bytes_per_sample;
  // One microsecond late rather than a hair early, so the wake finds the bytes there.
  const std::chrono::duration<double> after(static_cast<double>(samples) /
                                            static_cast<double>(rate));
  return rx.stream.epoch + std::chrono::duration_cast<steady::duration>(after) +
         std::chrono::microseconds(1);
}

steady::time_point wake_for_bytes(const receiver& rx, std::uint64_t bytes) {
  // A read that has to wait wakes on a 2 ms grid of stream time, so a fast
  // stream arrives in bursts of up to 2 ms of samples at one wake a tick
  // rather than one a read: at 40 MS/s and 16 KiB a read, a twentieth of the
  // wakes, which were most of the emulator's cost. Bytes still never leave
  // before their time.
  using pacing_tick = std::chrono::duration<std::int64_t, std::ratio<2, 1000>>;
  const steady::time_point ready = time_of_bytes(rx, bytes);
  if (ready == steady::time_point::max() || ready <= rx.stream.epoch) return ready;
  return rx.stream.epoch + std::chrono::ceil<pacing_tick>(ready - rx.stream.epoch);
}

scene_settings current_scene_settings(const receiver& rx) {
  const sim_receiver_state& r = rx.state;
  return {r.frequency_hz, rx.reference_ppm, r.sample_rate_hz,
          gain_stage_db(r.gain_stage) + r.gain - r.attenuation, rx.extra};
}

std::shared_ptr<const scene_table> kept_scene(emulator& e, const scene_settings& settings) {
  auto found = std::find_if(e.scenes.begin(), e.scenes.end(), [&](const auto& scene) {
    return scene != nullptr && scene->settings == settings;
  });
  if (found == e.scenes.end()) return nullptr;
  std::rotate(e.scenes.begin(), found, found + 1);
  return e.scenes.front();
}

void keep_scene(emulator& e, std::shared_ptr<const scene_table> scene) {
  // Another reader may have made the same table meanwhile.
  if (kept_scene(e, scene->settings) != nullptr) return;
  std::rotate(e.scenes.begin(), e.scenes.end() - 1, e.scenes.end());
  e.scenes.front() = std::move(scene);
}

void settle_stream(emulator& e, receiver& rx) {
  const steady::time_point now = stream_now(rx);
  serve_queues(e, rx, now);
  if (timing_applies(rx)) timing_account(rx, now);
}

void rebase_stream(emulator& e, receiver& rx) {
  const steady::time_point now = stream_now(rx);
  // Queued reads take what the stream made before the change at its old pace.
  serve_queues(e, rx, now);
  rx.stream.bytes_at_epoch = rx.stream.position;
  if (timing_applies(rx)) {
    // The receiver's output counted so far runs on from where it was, not
    // from the reader's position: the device still holds the bytes between.
    timing_account(rx, now);
    rx.stream.bytes_at_epoch = rx.timing.buffer.accepted;
  }
  rx.stream.epoch = now;
}

}  // namespace sim
