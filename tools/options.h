// The command line: what the user asked for, and the SI numbers it is written in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavik_rx {

// A decimal number with an optional SI suffix (k, M, G), held exactly as
// mantissa x 10^exponent so that "100.05M" is exactly 100050000.
struct si_number {
  std::uint64_t mantissa = 0;
  int exponent = 0;
  bool negative = false;

  // The value as a whole number; false when it has a fraction or does not fit.
  bool to_u64(std::uint64_t& out) const;
  double to_double() const;
};

// Parses "625k", "100.05M", "-30", "2.4G", "1000"; false on anything else.
bool parse_si(std::string_view text, si_number& out);

// The LO goes to the plug-in as a signed 64-bit number.
inline constexpr std::uint64_t max_frequency_hz = 9'223'372'036'854'775'807u;
// tavik-rx's own buffer, in samples: at least some blocks, at most 4 GB.
inline constexpr std::uint64_t min_buffer_samples = 65'536;
inline constexpr std::uint64_t max_buffer_samples = 1u << 30;
// --test-rates without a time: how long each rate streams.
inline constexpr double default_rate_test_seconds = 2.0;
// --test-rates without -f: the LO the rates are streamed at.
inline constexpr std::uint64_t default_rate_test_lo_hz = 100'000'000;

struct options {
  bool help = false;
  bool version = false;
  bool info = false;
  bool list = false;                     // --list: every attached receiver
  bool verbose = false;                  // -v: the device library's lines with --info and --list
  std::string serial;                    // --serial: the receiver's serial number, lower-case hex
  std::optional<double> test_rates_s;    // --test-rates: seconds each rate streams
  std::optional<double> measure_ppm_hz;  // --measure-ppm: the carrier's true frequency
  std::string plugin_path;               // empty: next to the executable

  std::optional<std::uint64_t> frequency_hz;
  std::optional<double> sample_rate_hz;  // one of the plug-in's rates
  std::optional<int> rate_index;         // or its position in the plug-in's list
  std::optional<double> attenuator_db;
  std::optional<double> gain_db;
  std::optional<double> correction_ppm;  // -p: the receiver's reference runs this fast
  std::optional<std::uint64_t> sample_count;
  std::optional<double> duration_s;

  std::string output_base;    // NAME: NAME.sigmf-data and NAME.sigmf-meta
  std::string raw_path;       // raw ci16_le samples; "-" is standard output
  std::string spectrum_path;  // PNG picture of the averaged spectrum
  std::string description;    // core:description of the recording
  bool check_counter = false;
  double timeout_s = 10.0;                      // give up when no samples arrive for this long
  std::optional<std::uint64_t> buffer_samples;  // held for slow outputs; none: a second's worth
};

// Fills `out` from the arguments; false with a one-line reason on bad arguments.
bool parse_options(int argc, const char* const* argv, options& out, std::string& error);

// The --help text: the options this build has.
std::string usage_text();
// The --version text: "tavik-rx VERSION" on its first line, then the licence
// this build is under and the file that holds it, found from the program's
// own directory.
std::string version_text(const std::string& executable_dir);

}  // namespace tavik_rx
