#include "tavik/transport/transport.h"

#include "tavik/api/publish.h"

namespace tavik {

namespace {

// The D3XX transport is not wired in yet: every operation reports that no
// device is there.
void show_versions() {}
bool list_devices() { return false; }
bool configure_chip(std::uint8_t, std::uint8_t) { return false; }
bool open_device(dev_ctx*) { return false; }
bool write_command(dev_ctx*, const std::uint8_t*, std::uint8_t) { return false; }
bool read_stream(dev_ctx*, std::uint8_t*, std::uint32_t* length) {
  *length = 0;
  return false;
}
bool read_reply(dev_ctx*, std::uint8_t*, std::uint32_t*) { return false; }

constexpr transport_table transport_functions = {
    show_versions, list_devices, configure_chip, open_device,
    write_command, read_stream,  read_reply,
};

}  // namespace

constinit transport_table transport_ops{};

void transport_register() { publish_table(transport_ops, transport_functions); }

}  // namespace tavik
