// tavik_init and the public table sdr_api. Every slot but open forwards to one
// operation in the handle's own copy of the backend's table, passing the
// handle's context and the caller's values unchanged; primary slots select
// the base command code, the _alt slots its alternate form. The calls beside
// the table follow it (tavik_set_log_fn is the console's).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/os.h"
#include "tavik/api/receiver_profile.h"
#include "tavik/api/tavik.h"
#include "tavik/backend/backend.h"
#include "tavik/base/console.h"
#include "tavik/base/publish.h"
#include "tavik/codec/codec.h"
#include "tavik/ring/ring.h"
#include "tavik/transport/d3xx_calls.h"
#include "tavik/transport/transport.h"

namespace tavik {

namespace {

sdr_handle* api_open(std::uint32_t device_type) {
  if (device_type != SDR_DEVICE_RECEIVER) return nullptr;
  auto* h = static_cast<sdr_handle*>(std::calloc(1, sizeof(sdr_handle)));
  if (h == nullptr) return nullptr;
  h->ops = backend_template;
  if (!h->ops.open(h->name, &h->ctx)) {
    std::free(h);
    return nullptr;
  }
  if (!h->ops.read_serial(h->ctx, h->serial)) {
    h->ops.close(h->ctx);
    std::free(h);
    return nullptr;
  }
  h->ops.get_stream_format(h->ctx, &h->format);
  h->ops.get_caps(h->ctx, &h->caps);
  return h;
}

void api_close(sdr_handle* h) {
  h->ops.close(h->ctx);
  std::free(h);
}

bool api_set_frequency(sdr_handle* h, std::uint64_t hz) {
  return h->ops.set_frequency(hz, h->ctx, primary_selector);
}
bool api_set_option(sdr_handle* h, std::uint8_t value) {
  return h->ops.set_option(value, h->ctx, primary_selector);
}
bool api_set_sample_rate(sdr_handle* h, std::uint32_t hz) {
  return h->ops.set_sample_rate(hz, h->ctx, primary_selector);
}
bool api_set_attenuation(sdr_handle* h, std::uint8_t value) {
  return h->ops.set_attenuation(value, h->ctx, primary_selector);
}
bool api_set_gain(sdr_handle* h, std::uint8_t value) {
  return h->ops.set_gain(value, h->ctx, primary_selector);
}
bool api_set_gain_stage(sdr_handle* h, std::uint8_t level) {
  return h->ops.set_gain_stage(level, h->ctx, primary_selector);
}
void api_start_stream(sdr_handle* h) { h->ops.start_stream(h->ctx, primary_selector); }
void api_stop_stream(sdr_handle* h) { h->ops.stop_stream(h->ctx, primary_selector); }
const std::uint8_t* api_config_transfer(sdr_handle* h, const std::uint8_t* block) {
  return h->ops.config_transfer(h->ctx, block);
}
bool api_set_frequency_alt(sdr_handle* h, std::uint64_t hz) {
  return h->ops.set_frequency(hz, h->ctx, alternate_selector);
}
bool api_set_option_alt(sdr_handle* h, std::uint8_t value) {
  return h->ops.set_option(value, h->ctx, alternate_selector);
}
bool api_set_sample_rate_alt(sdr_handle* h, std::uint32_t hz) {
  return h->ops.set_sample_rate(hz, h->ctx, alternate_selector);
}
bool api_set_attenuation_alt(sdr_handle* h, std::uint8_t value) {
  return h->ops.set_attenuation(value, h->ctx, alternate_selector);
}
bool api_set_gain_alt(sdr_handle* h, std::uint8_t value) {
  return h->ops.set_gain(value, h->ctx, alternate_selector);
}
void api_start_stream_alt(sdr_handle* h) { h->ops.start_stream(h->ctx, alternate_selector); }
void api_stop_stream_alt(sdr_handle* h) { h->ops.stop_stream(h->ctx, alternate_selector); }
std::uint32_t api_get_status(sdr_handle* h) { return h->ops.get_status(h->ctx); }
bool api_read_samples(sdr_handle* h, void* dst, std::uint32_t length) {
  return h->ops.read_samples(h->ctx, dst, length);
}
std::uint32_t api_sample_rate_at(sdr_handle* h, std::uint32_t index) {
  return h->ops.sample_rate_at(h->ctx, index);
}

constexpr sdr_api api_functions = {
    api_open,                 //  0
    api_close,                //  1
    api_set_frequency,        //  2
    api_set_option,           //  3
    api_set_sample_rate,      //  4
    api_set_attenuation,      //  5
    api_set_gain,             //  6
    api_set_gain_stage,       //  7
    nullptr,                  //  8: empty
    api_start_stream,         //  9
    api_stop_stream,          // 10
    api_config_transfer,      // 11
    api_set_frequency_alt,    // 12
    api_set_option_alt,       // 13
    api_set_sample_rate_alt,  // 14
    api_set_attenuation_alt,  // 15
    api_set_gain_alt,         // 16
    nullptr,                  // 17: empty
    api_start_stream_alt,     // 18
    api_stop_stream_alt,      // 19
    api_get_status,           // 20
    api_read_samples,         // 21
    api_sample_rate_at,       // 22
};

constinit sdr_api public_api{};
// Taken by each tavik_init for its registrations: the first fill of the
// tables is then made by one call while the others wait, and every later
// registration only reads what it finds. Its lines reach a log function once
// the flag is clear, so that the function may call tavik_get_info.
constinit std::atomic_flag registering = ATOMIC_FLAG_INIT;

template <typename Fn>
void while_registering(Fn&& fn) {
  const console_hold lines;
  while (registering.test_and_set(std::memory_order_acquire)) os::sleep_ms(0);
  fn();
  registering.clear(std::memory_order_release);
}

}  // namespace

}  // namespace tavik

extern "C" const sdr_api* tavik_init(void) {
  using namespace tavik;
  while_registering([] {
    publish_table(public_api, api_functions);
    codec_register();
    ring_register();
    backend_register();
  });
  return &public_api;
}

extern "C" bool tavik_get_info(const sdr_handle* h, tavik_info* info) {
  using namespace tavik;
  if (info == nullptr) return false;
  // Each call registers what it uses (quietly, unlike tavik_init): it may
  // come before any tavik_init, or beside one.
  while_registering(transport_register);
  tavik_info out{};
  out.library = {TAVIK_VERSION_MAJOR, TAVIK_VERSION_MINOR, TAVIK_VERSION_PATCH, 0};
  transport_ops.driver_version(&out.d3xx_driver);
  transport_ops.library_version(&out.d3xx_library);
  out.d3xx_emulated = transport_ops.d3xx_emulated() ? 1 : 0;
  if (h != nullptr) describe_device(h->ctx, &out);
  *info = out;
  return true;
}

extern "C" bool tavik_choose_receiver(const char* serial) {
  using namespace tavik;
  if (serial == nullptr || *serial == '\0') {
    choose_receiver(nullptr);
    return true;
  }
  receiver_choice choice{};
  if (!parse_serial_number(serial, choice.serial)) return false;
  choice.index = -1;
  choose_receiver(&choice);
  return true;
}

extern "C" std::uint32_t tavik_list_receivers(char (*serials)[SDR_TEXT_LEN],
                                              std::uint32_t capacity) {
  using namespace tavik;
  tavik_init();
  return list_free_receivers(serials, serials != nullptr ? capacity : 0);
}

extern "C" void tavik_choose_bridge(std::uint32_t bridge_index) {
  using namespace tavik;
  receiver_choice choice{};
  // An index past the list's end opens nothing; past INT32_MAX it stays past the end.
  choice.index = static_cast<std::int32_t>(std::min<std::uint32_t>(bridge_index, INT32_MAX));
  choose_receiver(&choice);
}

extern "C" std::uint32_t tavik_list_bridges(tavik_bridge* bridges, std::uint32_t capacity) {
  using namespace tavik;
  tavik_init();
  return list_bridges(bridges, bridges != nullptr ? capacity : 0);
}

extern "C" bool tavik_get_d3xx_status(tavik_d3xx_status* status) {
  using namespace tavik;
  if (status == nullptr) return false;
  tavik_d3xx_status out{};
  d3xx_failure why{};
  out.usable = d3xx(&why) != nullptr ? 1 : 0;
  std::snprintf(out.file, sizeof out.file, "%s", d3xx_library_name);
  if (out.usable == 0) {
    out.not_found = why.not_found ? 1 : 0;
    std::snprintf(out.reason, sizeof out.reason, "%s", why.text);
  }
  *status = out;
  return true;
}
