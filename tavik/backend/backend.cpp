// The receiver backend's table, and its device lifecycle: open, close, the
// command thread, the serial number and the configuration exchange.
#include "tavik/backend/backend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "platform/os.h"
#include "tavik/api/receiver_profile.h"
#include "tavik/backend/backend_internal.h"
#include "tavik/backend/description.h"
#include "tavik/base/console.h"
#include "tavik/base/publish.h"
#include "tavik/transport/transport.h"

namespace tavik {

namespace {

bool open(char name[SDR_TEXT_LEN], dev_ctx** ctx_out);
void close(dev_ctx* ctx);
bool read_serial(dev_ctx* ctx, char serial[SDR_TEXT_LEN]);
bool read_serial_from_receiver(dev_ctx* ctx, char serial[SDR_TEXT_LEN]);
void cmd_thread(void* arg);
const std::uint8_t* config_transfer(dev_ctx* ctx, const std::uint8_t* block);

constexpr backend_ops backend_functions = {
    open,               //  0
    close,              //  1
    set_frequency,      //  2
    set_option,         //  3
    set_sample_rate,    //  4
    set_attenuation,    //  5
    set_gain,           //  6
    set_gain_stage,     //  7
    start_stream,       //  8
    stop_stream,        //  9
    read_samples,       // 10
    get_status,         // 11
    read_serial,        // 12
    get_stream_format,  // 13
    get_caps,           // 14
    sample_rate_at,     // 15
    config_transfer,    // 16
};

constexpr std::uint32_t reply_length = packet_size;
constexpr std::size_t serial_offset = packet_payload_offset;  // u64 in the reply

// Releases what open took, in the reverse order; every part may be missing.
void release(dev_ctx* ctx) {
  transport_ops.close_device(&ctx->link);
  if (ctx->sample_ring != nullptr) ring_ops.rb_destroy(ctx->sample_ring);
  if (ctx->cmd_ring != nullptr) ring_ops.rb_destroy(ctx->cmd_ring);
  if (ctx->cmd_lock != nullptr) os::mutex_close(ctx->cmd_lock);
  delete ctx;
}

// The kind of a command that is never superseded (start, stop, hello,
// serial, configuration).
constexpr std::size_t not_a_setter = setter_kinds;

// The setter kind of a command code, or not_a_setter.
std::size_t setter_kind(std::uint32_t code) {
  for (std::size_t i = 0; i < std::size(setter_codes); ++i) {
    if (code == setter_codes[i]) return 2 * i;
    if (code == (setter_codes[i] | cmd::alternate_form)) return 2 * i + 1;
  }
  return not_a_setter;
}

// Whether a later packet of the same setter kind has been queued behind the
// packet with this number.
bool superseded(const dev_ctx* ctx, const std::uint8_t* packet, std::uint64_t number) {
  const std::size_t kind = setter_kind(load_u32_le(packet + packet_code_offset));
  return kind != not_a_setter && ctx->newest_setter[kind].load() > number;
}

// Drains the command ring to the OUT pipe, one written packet per pass;
// superseded packets are taken on the way without a write or a pause.
void cmd_thread(void* raw) {
  auto* ctx = static_cast<dev_ctx*>(raw);
  while (!ctx->cmd_worker.stop.load()) {
    std::uint8_t packet[packet_size];
    // Packets leave in the order queued, so the k-th taken is number k.
    while (ring_ops.rb_read(ctx->cmd_ring, packet_size, packet)) {
      const bool live = !superseded(ctx, packet, ctx->commands_done.load());
      // A failed write has printed why; the packet is gone either way.
      if (live)
        transport_ops.write_command(&ctx->link, packet, static_cast<std::uint8_t>(packet_size));
      ctx->commands_done.fetch_add(1);
      if (live) break;
    }
    os::sleep_ms(cmd_period_ms);
  }
  ctx->cmd_worker.running.store(false);
}

// Opens bridge `index` and sets up its device: the rings, the command lock
// and thread, and the hello. Null when any of it fails (what was taken is
// given back).
dev_ctx* open_bridge(std::uint32_t index, std::uint8_t usb_generation) {
  if (!transport_ops.configure_chip(index, fifo_mode_ft600, fifo_clock_100mhz)) return nullptr;
  auto* ctx = new (std::nothrow) dev_ctx{};
  if (ctx == nullptr) return nullptr;
  if (!transport_ops.open_device(&ctx->link, index)) {
    console_warning("create device failed!\n");
    ctx->link.handle = nullptr;
    release(ctx);
    return nullptr;
  }
  ctx->bridge_index = index;
  ctx->usb_generation = usb_generation;
  ctx->sample_ring = ring_ops.rb_create(ring_capacity);
  ctx->cmd_ring = ring_ops.rb_create(ring_capacity);
  ctx->cmd_lock = os::mutex_create();
  // Out of memory: give back the device and whatever was allocated.
  if (!ring_ops.rb_usable(ctx->sample_ring) || !ring_ops.rb_usable(ctx->cmd_ring) ||
      ctx->cmd_lock == nullptr) {
    release(ctx);
    return nullptr;
  }
  // The status and the thread flags start cleared with the context.
  if (!os::start_worker(ctx->cmd_worker, cmd_thread, ctx, worker_stack_bytes))
    console_warning("create cmd thread failed!\n");
  command_lock hold(ctx);
  queue_command(ctx, cmd::hello, nullptr, 0);
  return ctx;
}

// What the caller asked for, or else the environment.
struct wanted_receiver {
  bool valid = true;
  bool by_serial = false;
  char serial[SDR_TEXT_LEN] = {};  // as read_serial writes it
  bool by_index = false;
  std::uint32_t index = 0;
};

receiver_choice chosen{};  // the caller serialises choose_receiver with its opens
bool choice_made = false;

bool parse_number(const char* text, int base, std::uint64_t* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, base);
  if (errno != 0 || *end != '\0' || text[0] == '-' || text[0] == '+' || text[0] == ' ')
    return false;
  *out = value;
  return true;
}

wanted_receiver read_wanted() {
  wanted_receiver w;
  const char* serial = nullptr;
  const char* index = nullptr;
  if (choice_made) {
    serial = chosen.serial[0] != '\0' ? chosen.serial : nullptr;
    if (chosen.index >= 0) {
      w.by_index = true;
      w.index = static_cast<std::uint32_t>(chosen.index);
    }
  } else {
    // Read at every open; the library never writes the environment.
    serial = std::getenv("TAVIK_SERIAL");       // NOLINT(concurrency-mt-unsafe)
    index = std::getenv("TAVIK_DEVICE_INDEX");  // NOLINT(concurrency-mt-unsafe)
    if (serial != nullptr && *serial == '\0') serial = nullptr;
    if (index != nullptr && *index == '\0') index = nullptr;
  }
  if (serial != nullptr) {
    w.by_serial = parse_serial_number(serial, w.serial);
    if (!w.by_serial) {
      console_warning("%s%s is no serial number: give the receiver's in hex\n",
                      choice_made ? "" : "TAVIK_SERIAL=", serial);
      w.valid = false;
    }
  }
  if (index != nullptr) {
    std::uint64_t n = 0;
    w.by_index = parse_number(index, 10, &n) && n < max_bridges;
    w.index = static_cast<std::uint32_t>(n);
    if (!w.by_index) {
      console_warning("TAVIK_DEVICE_INDEX=%s is no bridge index: give 0 to %u\n", index,
                      static_cast<unsigned>(max_bridges - 1));
      w.valid = false;
    }
  }
  return w;
}

bool open(char name[SDR_TEXT_LEN], dev_ctx** ctx_out) {
  console_info("looking for mq4417...\n");
  transport_ops.show_versions();
  bridge_list bridges{};
  if (!transport_ops.list_devices(&bridges)) return false;
  const wanted_receiver wanted = read_wanted();
  if (!wanted.valid) return false;

  // The bridges to try, in the list's order: the one asked for by index, or
  // every one no program has open. When each is open, the first is tried all
  // the same, and its open says why it fails.
  std::uint32_t order[max_bridges];
  std::uint32_t tries = 0;
  for (std::uint32_t i = 0; i < bridges.count; ++i) {
    if (wanted.by_index ? i == wanted.index : !bridges.bridges[i].opened) order[tries++] = i;
  }
  if (tries == 0 && !wanted.by_index && bridges.count > 0) order[tries++] = 0;
  if (tries == 0) {
    console_warning("no bridge %u: %u listed\n", static_cast<unsigned>(wanted.index),
                    static_cast<unsigned>(bridges.count));
    return false;
  }

  for (std::uint32_t t = 0; t < tries; ++t) {
    dev_ctx* ctx = open_bridge(order[t], bridges.bridges[order[t]].usb_generation);
    if (ctx == nullptr) continue;
    if (wanted.by_serial) {
      // The receiver's serial number comes from the receiver itself; the one
      // read here is the one read_serial then gives.
      if (!read_serial_from_receiver(ctx, ctx->known_serial) ||
          std::strcmp(ctx->known_serial, wanted.serial) != 0) {
        close(ctx);
        continue;
      }
    }
    *ctx_out = ctx;
    std::memset(name, 0, SDR_TEXT_LEN);
    std::memcpy(name, receiver_name, sizeof receiver_name);
    return true;
  }
  if (wanted.by_serial)
    console_warning("no free receiver has the serial number %s\n", wanted.serial);
  return false;
}

void close(dev_ctx* ctx) {
  // The dev_ctx must outlive its stream thread: end a stream still running.
  if (ctx->stream_worker.running.load()) stop_stream(ctx, primary_selector);
  {
    command_lock hold(ctx);
    // Written straight to the pipe: it may overtake packets still queued.
    codec_ops.encode_command(cmd::goodbye, nullptr, 0, ctx->cmd_buf,
                             static_cast<std::uint8_t>(packet_size));
    transport_ops.write_command(&ctx->link, ctx->cmd_buf, static_cast<std::uint8_t>(packet_size));
  }
  os::stop_worker(ctx->cmd_worker, stop_poll_ms);
  release(ctx);
}

bool read_serial_from_receiver(dev_ctx* ctx, char serial[SDR_TEXT_LEN]) {
  command_lock hold(ctx);
  queue_command(ctx, cmd::read_serial, nullptr, 0);
  std::uint32_t length = reply_length;
  if (!transport_ops.read_reply(&ctx->link, ctx->reply_buf, &length)) return false;
  const std::uint8_t* at = ctx->reply_buf + serial_offset;
  const unsigned long long number = std::uint64_t{load_u32_le(at + 4)} << 32 | load_u32_le(at);
  std::snprintf(serial, SDR_TEXT_LEN, "%llx", number);
  return true;
}

bool read_serial(dev_ctx* ctx, char serial[SDR_TEXT_LEN]) {
  if (ctx->known_serial[0] == '\0') return read_serial_from_receiver(ctx, serial);
  std::memcpy(serial, ctx->known_serial, SDR_TEXT_LEN);
  return true;
}

const std::uint8_t* config_transfer(dev_ctx* ctx, const std::uint8_t* block) {
  command_lock hold(ctx);
  queue_command(ctx, cmd::config_transfer, block,
                static_cast<std::uint8_t>(cmd::config_block_size));
  std::uint32_t length = reply_length;
  if (!transport_ops.read_reply(&ctx->link, ctx->reply_buf, &length)) return nullptr;
  // Owned by the device: valid until its next reply.
  return ctx->reply_buf + packet_payload_offset;
}

}  // namespace

void choose_receiver(const receiver_choice* choice) {
  choice_made = choice != nullptr;
  if (choice != nullptr) {
    chosen = *choice;
    chosen.serial[SDR_TEXT_LEN - 1] = '\0';
  }
}

bool list_receivers(bridge_list* listed) { return transport_ops.list_devices(listed); }

std::uint32_t bridge_of(const dev_ctx* ctx) { return ctx->bridge_index; }

void describe_device(const dev_ctx* ctx, tavik_info* info) {
  info->usb_generation = ctx->usb_generation;
  info->stream_bytes = ctx->stream_bytes.load();
  info->stream_bytes_lost =
      ring_ops.rb_bytes_refused(ctx->sample_ring) - ctx->stream_bytes_lost_before.load();
}

namespace {

// Opens the free bridge `index` briefly to ask its receiver's serial number.
bool ask_serial(std::uint32_t index, const listed_bridge& listed, char serial[SDR_TEXT_LEN]) {
  dev_ctx* ctx = open_bridge(index, listed.usb_generation);
  if (ctx == nullptr) return false;
  const bool answered = read_serial_from_receiver(ctx, serial);
  close(ctx);
  return answered;
}

}  // namespace

std::uint32_t list_free_receivers(char (*serials)[SDR_TEXT_LEN], std::uint32_t capacity) {
  bridge_list bridges{};
  if (!transport_ops.list_devices(&bridges)) return 0;
  std::uint32_t found = 0;
  for (std::uint32_t i = 0; i < bridges.count; ++i) {
    if (bridges.bridges[i].opened) continue;
    char serial[SDR_TEXT_LEN] = {};
    if (ask_serial(i, bridges.bridges[i], serial)) {
      if (found < capacity) std::memcpy(serials[found], serial, SDR_TEXT_LEN);
      ++found;
    }
  }
  return found;
}

std::uint32_t list_bridges(tavik_bridge* bridges, std::uint32_t capacity) {
  bridge_list listed{};
  transport_ops.list_devices(&listed);  // the count stays 0 when none is listed
  // Only the bridges that get a record are asked.
  for (std::uint32_t i = 0; i < listed.count && i < capacity; ++i) {
    const listed_bridge& b = listed.bridges[i];
    tavik_bridge record{};
    record.bridge_index = i;
    record.usb_generation = b.usb_generation;
    static_assert(sizeof b.serial <= sizeof record.bridge_serial);
    std::memcpy(record.bridge_serial, b.serial, sizeof b.serial);
    if (b.opened)
      record.state = TAVIK_BRIDGE_OPEN_ELSEWHERE;
    else if (ask_serial(i, b, record.receiver_serial))
      record.state = TAVIK_BRIDGE_FREE;
    else
      record.state = TAVIK_BRIDGE_NO_ANSWER;
    if (record.state != TAVIK_BRIDGE_FREE) std::memset(record.receiver_serial, 0, SDR_TEXT_LEN);
    bridges[i] = record;
  }
  return listed.count;
}

bool queue_command(dev_ctx* ctx, std::uint32_t code, const std::uint8_t* payload,
                   std::uint8_t payload_length) {
  codec_ops.encode_command(code, payload, payload_length, ctx->cmd_buf,
                           static_cast<std::uint8_t>(packet_size));
  // cmd_thread takes whole packets only. The ring holds a whole number of
  // them and moves by whole packets, so its free space is one too: a packet
  // is never cut, it fits or the ring is full (which rb_write reports).
  static_assert(ring_capacity % packet_size == 0, "the command ring holds whole packets");
  if (!ring_ops.rb_write(ctx->cmd_ring, static_cast<std::uint32_t>(packet_size), ctx->cmd_buf))
    return false;
  // Stored once the packet is in the ring, so cmd_thread never drops an
  // older packet before the one that replaces it can be taken.
  const std::size_t kind = setter_kind(code);
  if (kind != not_a_setter) ctx->newest_setter[kind].store(ctx->commands_queued);
  ++ctx->commands_queued;
  return true;
}

void wait_commands_sent(dev_ctx* ctx) {
  // Nothing else is queued meanwhile: the caller holds the command lock.
  while (ctx->cmd_worker.running.load() && ctx->commands_done.load() < ctx->commands_queued)
    os::sleep_ms(stop_poll_ms);
}

constinit backend_ops backend_template{};

void backend_register() {
  transport_register();
  publish_table(backend_template, backend_functions);
}

}  // namespace tavik
