// The backend's constant description of the device: stream format, ranges and
// the sample-rate ladder, from the receiver's profile. None of them reads the
// device or its context.
#pragma once

#include <cstdint>

#include "tavik/api/receiver_profile.h"
#include "tavik/api/tavik.h"

namespace tavik {

void get_stream_format(dev_ctx* ctx, stream_format* out);
void get_caps(dev_ctx* ctx, device_caps* out);
// 40 MHz divided by the ladder's divisor for the low 16 bits of index; 0 for
// the indices that have no entry (15 and up).
std::uint32_t sample_rate_at(dev_ctx* ctx, std::uint32_t index);

}  // namespace tavik
