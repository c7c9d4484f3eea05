#include "sim/stream.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "sim/sim_control.h"

namespace sim {

static_assert(std::endian::native == std::endian::little,
              "samples are copied in host order, which must be the wire's");

namespace {

struct carrier {
  std::uint64_t rf_hz;
  int base_dbfs;
};

constexpr std::array<carrier, 4> carriers = {{
    {SIM_CARRIER_A_HZ, SIM_CARRIER_A_DBFS},
    {SIM_CARRIER_B_HZ, SIM_CARRIER_B_DBFS},
    {SIM_CARRIER_C_HZ, SIM_CARRIER_C_DBFS},
    {SIM_CARRIER_D_HZ, SIM_CARRIER_D_DBFS},
}};

// A power of two, so a carrier's phase index wraps with a mask; 256 KiB of
// table stays in the cache while it is copied out.
constexpr std::uint32_t scene_period = 65536;
constexpr std::size_t period_bytes = scene_period * bytes_per_sample;
// Where the second copy of the period starts, past the first: half a page on.
constexpr std::size_t second_copy = period_bytes + 2048;
constexpr std::uintptr_t page = 4096;
constexpr double full_scale = 32767.0;
constexpr double noise_rms = 4.0;
constexpr std::uint32_t noise_seed = 0x2545F491;

constexpr std::size_t counter_block = 1024;  // samples

std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// Roughly Gaussian with unit variance: a sum of four uniforms, so never
// beyond 2 sqrt(3) in size.
double noise_value(std::uint32_t& state) {
  double sum = 0;
  for (int i = 0; i < 4; ++i) sum += static_cast<double>(next_random(state)) / 4294967296.0;
  return (sum - 2.0) * std::sqrt(3.0);
}
constexpr double noise_peak = noise_rms * 2.0 * 1.7320508075688772;

std::int16_t to_sample(double v) {
  return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

}  // namespace

int gain_stage_db(std::uint8_t stage) {
  switch (stage) {
    case 0x00: return 20;
    case 0x01: return 40;
    default: return 0;
  }
}

std::shared_ptr<const scene_basis> make_scene_basis() {
  auto b = std::make_shared<scene_basis>();
  b->noise_i.resize(scene_period);
  b->noise_q.resize(scene_period);
  b->cosine.resize(scene_period);
  std::uint32_t noise = noise_seed;
  for (std::uint32_t n = 0; n < scene_period; ++n) {
    b->noise_i[n] = noise_rms * noise_value(noise);
    b->noise_q[n] = noise_rms * noise_value(noise);
  }
  for (std::uint32_t m = 0; m < scene_period; ++m)
    b->cosine[m] = std::cos(2.0 * std::numbers::pi * m / scene_period);
  return b;
}

std::shared_ptr<const scene_table> make_scene(const scene_basis& b,
                                              const scene_settings& settings) {
  std::vector<double> i_part(scene_period, 0.0), q_part(scene_period, 0.0);
  const double rate = settings.rate_hz;
  const double lo_hz = static_cast<double>(settings.lo_hz) * (1.0 + settings.reference_ppm * 1e-6);
  std::array<carrier, carriers.size() + 1> in_scene{};
  std::copy(carriers.begin(), carriers.end(), in_scene.begin());
  in_scene.back() = {settings.extra.rf_hz, settings.extra.base_dbfs};
  for (std::size_t c = 0; c < in_scene.size(); ++c) {
    if (in_scene[c].rf_hz == 0) continue;
    const double offset = static_cast<double>(in_scene[c].rf_hz) - lo_hz;
    if (rate <= 0 || std::fabs(offset) >= rate / 2) continue;
    const double level_db = in_scene[c].base_dbfs + settings.gain_db;
    const double amplitude = full_scale * std::pow(10.0, level_db / 20.0);
    // A whole number of cycles per period; the mask wraps negative offsets.
    const auto bin = static_cast<std::uint32_t>(std::llround(offset * scene_period / rate));
    const std::uint32_t phase = static_cast<std::uint32_t>(c) * 9973u;  // fixed, distinct
    for (std::uint32_t n = 0; n < scene_period; ++n) {
      const std::uint32_t m = (bin * n + phase) & (scene_period - 1);
      i_part[n] += amplitude * b.cosine[m];
      q_part[n] += amplitude * b.cosine[(m + 3 * scene_period / 4) & (scene_period - 1)];  // sine
    }
  }

  // Where the carriers together would pass full scale, the front end
  // compresses: all of them drop by the same factor until, with the noise
  // added, the largest value just fits. No setting clips, so none shows
  // mixing products; the noise belongs to the converter and keeps its level.
  double peak = 0;
  for (std::uint32_t n = 0; n < scene_period; ++n)
    peak = std::max({peak, std::fabs(i_part[n]), std::fabs(q_part[n])});
  const double room = full_scale - noise_peak - 0.5;  // 0.5: rounding
  const double scale = peak > room ? room / peak : 1.0;

  auto scene = std::make_shared<scene_table>();
  scene->settings = settings;
  scene->bytes.resize(second_copy + period_bytes);
  for (std::uint32_t n = 0; n < scene_period; ++n) {
    // The receiver sends Q first.
    const std::int16_t qi[2] = {to_sample(scale * q_part[n] + b.noise_q[n]),
                                to_sample(scale * i_part[n] + b.noise_i[n])};
    std::memcpy(&scene->bytes[n * bytes_per_sample], qi, sizeof qi);
  }
  std::memcpy(&scene->bytes[second_copy], scene->bytes.data(), period_bytes);
  return scene;
}

void fill_scene(const scene_table& scene, std::uint64_t position, std::uint8_t* out,
                std::size_t length) {
  std::size_t offset = static_cast<std::size_t>(position % period_bytes);
  while (length > 0) {
    const std::size_t chunk = std::min(length, period_bytes - offset);
    const std::uint8_t* from = scene.bytes.data() + offset;
    // A copy whose destination lies 1 to 63 bytes past its source, modulo a
    // page, runs many times slower on some processors (loads wait on stores
    // they only seem to overlap); the other copy is half a page away from that.
    const std::uintptr_t ahead =
        (reinterpret_cast<std::uintptr_t>(out) - reinterpret_cast<std::uintptr_t>(from)) % page;
    if (ahead != 0 && ahead < 64) from += second_copy;
    std::memcpy(out, from, chunk);
    out += chunk;
    length -= chunk;
    offset = 0;
  }
}

void fill_counter(std::uint64_t position, std::uint8_t* out, std::size_t length) {
  std::uint32_t block[counter_block];
  auto sample = static_cast<std::uint32_t>(position / bytes_per_sample);
  std::size_t skip = static_cast<std::size_t>(position % bytes_per_sample);
  while (length > 0) {
    for (std::size_t j = 0; j < counter_block; ++j)
      block[j] = sample + static_cast<std::uint32_t>(j);
    const std::size_t chunk = std::min(length, sizeof block - skip);
    std::memcpy(out, reinterpret_cast<const std::uint8_t*>(block) + skip, chunk);
    out += chunk;
    length -= chunk;
    sample += counter_block;
    skip = 0;
  }
}

}  // namespace sim
