#include "tavik/backend/backend.h"

#include "tavik/api/publish.h"
#include "tavik/backend/description.h"
#include "tavik/transport/transport.h"

namespace tavik {

namespace {

// Device operations still to be wired to the transport: they fail cleanly,
// so an open finds no receiver.
bool open(char*, dev_ctx**) { return false; }
void close(dev_ctx*) {}
bool set_frequency(std::uint64_t, dev_ctx*, std::uint8_t) { return false; }
bool set_option(std::uint8_t, dev_ctx*, std::uint8_t) { return false; }
bool set_sample_rate(std::uint32_t, dev_ctx*, std::uint8_t) { return false; }
bool set_attenuation(std::uint8_t, dev_ctx*, std::uint8_t) { return false; }
bool set_gain(std::uint8_t, dev_ctx*, std::uint8_t) { return false; }
bool set_gain_stage(std::uint8_t, dev_ctx*, std::uint8_t) { return false; }
void start_stream(dev_ctx*, std::uint8_t) {}
void stop_stream(dev_ctx*, std::uint8_t) {}
bool read_samples(dev_ctx*, void*, std::uint32_t) { return false; }
std::uint32_t get_status(dev_ctx*) { return 0; }
bool read_serial(dev_ctx*, char*) { return false; }
const std::uint8_t* config_transfer(dev_ctx*, const std::uint8_t*) { return nullptr; }

constexpr backend_ops backend_functions = {
    open,                //  0
    close,               //  1
    set_frequency,       //  2
    set_option,          //  3
    set_sample_rate,     //  4
    set_attenuation,     //  5
    set_gain,            //  6
    set_gain_stage,      //  7
    start_stream,        //  8
    stop_stream,         //  9
    read_samples,        // 10
    get_status,          // 11
    read_serial,         // 12
    get_stream_format,   // 13
    get_caps,            // 14
    sample_rate_at,      // 15
    config_transfer,     // 16
};

}  // namespace

constinit backend_ops backend_template{};

void backend_register() {
  transport_register();
  publish_table(backend_template, backend_functions);
}

}  // namespace tavik
