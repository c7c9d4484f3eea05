// The bytes of the sample stream: complex int16 samples, Q then I as the
// receiver sends them, each little-endian, 4 bytes per sample. A position
// counts bytes since sim_reset, so a read may start or end inside a sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

inline constexpr std::size_t bytes_per_sample = 4;

// A carrier added to the scene's own, at its RF frequency and base level;
// a frequency of 0 adds none.
struct extra_carrier {
  std::uint64_t rf_hz = 0;
  int base_dbfs = 0;
  bool operator==(const extra_carrier&) const = default;
};

// What the radio scene depends on.
struct scene_settings {
  std::uint64_t lo_hz;   // as commanded
  double reference_ppm;  // the LO's error
  std::uint32_t rate_hz;
  int gain_db;  // gain stage + gain - attenuation
  extra_carrier extra;
  bool operator==(const scene_settings&) const = default;
};

// One period of the scene: every carrier makes a whole number of cycles in it,
// so the stream is this table repeated. Made once per setting, read only after.
struct scene_table {
  scene_settings settings;
  // The period twice, the second copy half a page further along, so that
  // fill_scene can always copy from one that does not sit just behind the
  // reader's buffer.
  std::vector<std::uint8_t> bytes;
};

// The noise and one cycle of the cosine that every scene shares.
struct scene_basis {
  std::vector<double> noise_i, noise_q, cosine;
};

std::shared_ptr<const scene_basis> make_scene_basis();

// 0xFF = 0 dB, 0x00 = 20 dB, 0x01 = 40 dB; any other byte counts as 0 dB.
int gain_stage_db(std::uint8_t stage);

std::shared_ptr<const scene_table> make_scene(const scene_basis& basis,
                                              const scene_settings& settings);

void fill_scene(const scene_table& scene, std::uint64_t position, std::uint8_t* out,
                std::size_t length);
void fill_counter(std::uint64_t position, std::uint8_t* out, std::size_t length);

}  // namespace sim
