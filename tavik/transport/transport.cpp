#include "tavik/transport/transport.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "d3xx/d3xx.h"
#include "platform/os.h"
#include "tavik/api/publish.h"
#include "tavik/backend/dev_ctx.h"
#include "tavik/codec/console.h"

namespace tavik {

namespace {

void show_versions();
bool list_devices();
bool configure_chip(std::uint8_t mode_flag, std::uint8_t clock_code);
bool open_device(dev_ctx* ctx);
bool write_command(dev_ctx* ctx, const std::uint8_t* packet, std::uint8_t length);
bool read_stream(dev_ctx* ctx, std::uint8_t* buffer, std::uint32_t* length);
bool read_reply(dev_ctx* ctx, std::uint8_t* destination, std::uint32_t* length);

constexpr transport_table transport_functions = {
    show_versions, list_devices, configure_chip, open_device,
    write_command, read_stream,  read_reply,
};

// The bridge's pipes: channel 1 carries commands out and replies in, channel 2
// the sample stream.
constexpr UCHAR command_pipe = 0x02;
constexpr UCHAR reply_pipe = 0x82;
constexpr UCHAR stream_pipe = 0x83;

// A reply on the reply pipe follows these two little-endian words.
constexpr std::uint32_t reply_sync_first = 0x89ABCDEF;
constexpr std::uint32_t reply_sync_second = 0x10234567;

constexpr int device_count_attempts = 100;
constexpr std::uint32_t device_count_pause_ms = 10;
constexpr int reply_attempts = 101;

// The command and stream pipes keep the 5 s that FTDI's driver gives every pipe.
constexpr DWORD pipe_timeout_ms = 5000;
// Each of the reply attempts waits this long when nothing comes, so a
// receiver that never answers fails the open after about 5 s, not 505 s.
constexpr DWORD reply_pipe_timeout_ms = 50;
// Linux stream reads carry 1 s instead: libftd3xx 1.1 lets the short read
// that ends a stream wait out its whole timeout, and a stop must not take 5 s.
constexpr DWORD linux_stream_pipe_timeout_ms = 1000;

// OptionalFeatureSupport bits.
constexpr USHORT no_cancel_on_underrun = 0x0002;
constexpr USHORT notification_bits = 0x003C;      // IN channels 1 to 4
constexpr USHORT disable_underrun_bits = 0x03C0;  // IN channels 1 to 4

void* const first_device = nullptr;  // FT_Create by index: index 0

// What each Linux call carries.
constexpr DWORD timeout_of(UCHAR pipe) {
  if (pipe == reply_pipe) return reply_pipe_timeout_ms;
  return pipe == stream_pipe ? linux_stream_pipe_timeout_ms : pipe_timeout_ms;
}

// Every pipe transfer goes through these two. Windows calls carry no
// overlapped structure and wait up to the pipe's timeout; Linux calls carry
// the timeout itself, and never 0, which would return at once.
FT_STATUS read_pipe(dev_ctx* ctx, UCHAR pipe, UCHAR* buffer, ULONG length, ULONG* received) {
#if FT_PIPE_CALLS_TAKE_TIMEOUT
  const FT_STATUS status =
      FT_ReadPipe(ctx->ft_handle, pipe, buffer, length, received, timeout_of(pipe));
  // libftd3xx 1.1 does not end a read at a short packet: it waits for the
  // whole length and at the timeout reports FT_TIMEOUT with what came. That
  // is the short read 1.0 reports with FT_OK at once; a timeout that brought
  // nothing stays a failure.
  if (status == FT_TIMEOUT && *received > 0) return FT_OK;
  return status;
#else
  return FT_ReadPipe(ctx->ft_handle, pipe, buffer, length, received, nullptr);
#endif
}

FT_STATUS write_pipe(dev_ctx* ctx, UCHAR pipe, const UCHAR* data, ULONG length, ULONG* sent) {
  // D3XX takes a non-const buffer even for writes; it does not change it.
  auto* buffer = const_cast<UCHAR*>(data);
#if FT_PIPE_CALLS_TAKE_TIMEOUT
  return FT_WritePipe(ctx->ft_handle, pipe, buffer, length, sent, timeout_of(pipe));
#else
  return FT_WritePipe(ctx->ft_handle, pipe, buffer, length, sent, nullptr);
#endif
}

int version_major(DWORD v) { return static_cast<int>(v >> 24); }
int version_minor(DWORD v) { return static_cast<int>((v >> 16) & 0xFF); }
int version_build(DWORD v) { return static_cast<int>(v & 0xFFFF); }

void show_versions() {
  DWORD version = 0;
  if (FT_GetDriverVersion(nullptr, &version) == FT_OK)
    console_print("Driver version:%d.%d.%d\r\n", version_major(version), version_minor(version),
                  version_build(version));
  if (FT_GetLibraryVersion(&version) == FT_OK)
    console_print("Library version:%d.%d.%d\r\n", version_major(version), version_minor(version),
                  version_build(version));
}

const char* speed_text(ULONG flags) {
  if (flags & FT_FLAGS_SUPERSPEED) return "[USB 3]";
  if (flags & FT_FLAGS_HISPEED) return "[USB 2]";
  if (flags & FT_FLAGS_OPENED) return "[OPENED]";
  return "";
}

bool list_devices() {
  DWORD count = 0;
  bool counted = false;
  for (int attempt = 0; attempt < device_count_attempts && !counted; ++attempt) {
    counted = FT_CreateDeviceInfoList(&count) == FT_OK;
    os::device_pause_ms(device_count_pause_ms);
  }
  if (!counted) return false;

  auto* nodes = new (std::nothrow) FT_DEVICE_LIST_INFO_NODE[std::size_t{count} + 1]();
  if (nodes == nullptr) return false;
  DWORD listed = count;
  if (FT_GetDeviceInfoList(nodes, &listed) != FT_OK) {
    delete[] nodes;
    return false;
  }
  // A device plugged in between the two calls must not take the loop past the array.
  listed = std::min(listed, count);
  console_print("List of connected devices:\r\n");
  for (DWORD i = 0; i < listed; ++i) {
    const FT_DEVICE_LIST_INFO_NODE& node = nodes[i];
    console_print("Device[%d]\r\n", static_cast<int>(i));
    console_print("\tFlags:%#x %s | Type: %d | ID: %#08x | ftHandle = %p\r\n", node.Flags,
                  speed_text(node.Flags), static_cast<int>(node.Type), node.ID, node.ftHandle);
    // The texts are fixed-size fields that need not end in a NUL.
    console_print("\tSerial number = %.*s\r\n", static_cast<int>(sizeof node.SerialNumber),
                  node.SerialNumber);
    console_print("\tDescription = %.*s\r\n", static_cast<int>(sizeof node.Description),
                  node.Description);
  }
  delete[] nodes;
  return listed > 0;
}

const char* channel_text(UCHAR channels) {
  switch (channels) {
    case 0: return "4CH";
    case 1: return "2CH";
    case 2: return "1CH";
    case 3: return "1CH OUT";
    case 4: return "1CH IN";
    default: return "";
  }
}

const char* mode_text(UCHAR mode) { return mode == 1 ? "FT600" : "FT245"; }

// Brings the chip's configuration to what the receiver needs; only the FIFO
// fields change, every other byte is passed through.
bool configure_chip(std::uint8_t mode_flag, std::uint8_t clock_code) {
  FT_HANDLE handle = nullptr;
  FT_Create(first_device, FT_OPEN_BY_INDEX, &handle);
  if (handle == nullptr) return false;

  bool result = false;
  FT_60XCONFIGURATION old_config{};
  if (FT_GetChipConfiguration(handle, &old_config) != FT_OK) {
    console_print("failed to get chip configuration\r\n");
  } else {
    FT_60XCONFIGURATION config = old_config;
    config.FIFOClock = clock_code;
    config.FIFOMode = mode_flag != 0 ? 1 : 0;
    USHORT features = config.OptionalFeatureSupport;
    if (features & notification_bits) {
      features = static_cast<USHORT>(features & ~notification_bits);
      console_print("Notification feature is not supported!\r\n");
    }
    if (!(features & no_cancel_on_underrun)) {
      features |= no_cancel_on_underrun;
      console_print("Cancel session on underrun is not supported!\r\n");
    }
    // Some but not all of the underrun bits set is left as the chip has it.
    if (!(features & disable_underrun_bits)) {
      features |= disable_underrun_bits;
      console_print("Set 'disable underrun' to get better performance\r\n");
    }
    config.OptionalFeatureSupport = features;
    config.ChannelConfig = mode_flag != 0 ? 1 : 2;
    console_print("%s %s @ 100MHz\r\n", channel_text(config.ChannelConfig),
                  mode_text(config.FIFOMode));

    if (std::memcmp(&config, &old_config, sizeof config) == 0) {
      result = true;
    } else if (FT_SetChipConfiguration(handle, &config) != FT_OK) {
      console_print("failed to set chip configuration\r\n");
    } else {
      console_print("configuration changed\r\n");
      list_devices();
      result = true;
    }
  }
  FT_Close(handle);
  return result;
}

bool open_device(dev_ctx* ctx) {
  if (FT_Create(first_device, FT_OPEN_BY_INDEX, &ctx->ft_handle) != FT_OK) return false;
  // Its status is not examined: a pipe that keeps the driver's timeout only
  // makes a silent receiver's open slower, and Linux reads carry the bound anyway.
  FT_SetPipeTimeout(ctx->ft_handle, reply_pipe, reply_pipe_timeout_ms);
  return true;
}

bool write_command(dev_ctx* ctx, const std::uint8_t* packet, std::uint8_t length) {
  ULONG sent = 0;
  FT_STATUS status = write_pipe(ctx, command_pipe, packet, length, &sent);
  if (status != FT_OK) {
    FT_AbortPipe(ctx->ft_handle, command_pipe);
    console_print("error: can not send cmd to device!->%lu\r\n",
                  static_cast<unsigned long>(status));
    return false;
  }
  return true;
}

bool read_stream(dev_ctx* ctx, std::uint8_t* buffer, std::uint32_t* length) {
  ULONG received = 0;
  FT_STATUS status = read_pipe(ctx, stream_pipe, buffer, *length, &received);
  // Never report more than the buffer holds, whatever the library says.
  received = std::min<ULONG>(received, *length);
  if (status != FT_OK) {
    console_print("error: can not read data from device!->%lu\r\n",
                  static_cast<unsigned long>(status));
    FT_STATUS abort_status = FT_AbortPipe(ctx->ft_handle, stream_pipe);
    console_print("FT_AbortPipe status = %lu\n", static_cast<unsigned long>(abort_status));
    *length = received;
    return false;
  }
  *length = received;
  return true;
}

// Offset of the first sync pair at a word boundary inside the received
// words, or -1.
int find_sync_pair(const std::uint8_t* data, std::uint32_t received) {
  std::uint32_t words = received / 4;
  for (std::uint32_t w = 0; w + 1 < words; ++w) {
    if (load_u32_le(data + std::size_t{4} * w) == reply_sync_first &&
        load_u32_le(data + std::size_t{4} * w + 4) == reply_sync_second)
      return static_cast<int>(4 * w);
  }
  return -1;
}

bool read_reply(dev_ctx* ctx, std::uint8_t* destination, std::uint32_t* length) {
  // The copy may reach past what the read delivered, but never past the
  // scratch area: a read fills at most its first half.
  if (*length > reply_read_size) return false;
  std::uint8_t* scratch = ctx->reply_scratch;
  std::memset(scratch, 0, reply_scratch_size);
  for (int attempt = 0; attempt < reply_attempts; ++attempt) {
    ULONG received = 0;
    if (read_pipe(ctx, reply_pipe, scratch, reply_read_size, &received) != FT_OK) continue;
    int at = find_sync_pair(scratch, std::min<ULONG>(received, reply_read_size));
    if (at >= 0) {
      // The asked length is copied whatever the read delivered: the rest
      // comes from the cleared scratch or from an earlier attempt's bytes.
      std::memcpy(destination, scratch + at + 8, *length);
      return true;
    }
  }
  return false;
}

}  // namespace

constinit transport_table transport_ops{};

void transport_register() { publish_table(transport_ops, transport_functions); }

}  // namespace tavik
