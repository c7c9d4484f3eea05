// The library's only contact with the receiver's USB link: the FT60x bridge
// driven through D3XX.
#pragma once

#include <cstdint>

#include "tavik/api/tavik.h"

namespace tavik {

struct transport_table {
  void (*show_versions)();
  bool (*list_devices)();
  // mode_flag nonzero: FT600 mode with two channels; zero: FT245, one channel.
  bool (*configure_chip)(std::uint8_t mode_flag, std::uint8_t clock_code);
  bool (*open_device)(dev_ctx* ctx);
  bool (*write_command)(dev_ctx* ctx, const std::uint8_t* packet, std::uint8_t length);
  // length: in, the buffer's size; out, the bytes received.
  bool (*read_stream)(dev_ctx* ctx, std::uint8_t* buffer, std::uint32_t* length);
  // Delivers *length bytes of the next reply (at most 2048); *length is not changed.
  bool (*read_reply)(dev_ctx* ctx, std::uint8_t* destination, std::uint32_t* length);
};

extern constinit transport_table transport_ops;

void transport_register();

}  // namespace tavik
