// The tool's parts without a receiver: numbers and options, the plug-in's
// folder, the counter check, the sample queue, the SigMF metadata and the
// spectrum.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tools/carrier_measure.h"
#include "tools/counter_check.h"
#include "tools/failure.h"
#include "tools/options.h"
#include "tools/plugin_folder.h"
#include "tools/process_streams.h"
#include "tools/sample_queue.h"
#include "tools/sigmf.h"
#if TAVIK_RX_SPECTRUM
#include "tools/spectrum.h"
#endif

namespace {

using tavik_rx::options;

// A value is whole if the suffix makes it so: 0.5k is 500, while 1.0000000001k is 1000.0000001 and
// is refused. The limits are tried from both sides: 18446744073709551615 is the largest 64-bit
// number and the next one up fails, as does 19000000000G, which is 1.9e19.
TEST(SiNumbers, WholeNumbersAreExactUpTo64Bits) {
  struct row {
    const char* text;
    bool whole;
    std::uint64_t value;
  };
  const row rows[] = {
      {"100.05M", true, 100'050'000},
      {"625k", true, 625'000},
      {"625K", true, 625'000},
      {"2.4G", true, 2'400'000'000},
      {"12.4G", true, 12'400'000'000},
      {"1000", true, 1000},
      {"18446744073709551615", true, 18'446'744'073'709'551'615u},
      {"0.5k", true, 500},
      {"1.5", false, 0},
      {"1.0000000001k", false, 0},
      {"18446744073709551616", false, 0},
      {"20G", true, 20'000'000'000},
      {"19000000000G", false, 0},
      {"-5M", false, 0},
  };
  for (const row& r : rows) {
    tavik_rx::si_number n;
    std::uint64_t v = 0;
    // Parsing and conversion are joined, so a row marked false passes whichever of the two refuses
    // it: 1.5 may well be a number and still not a whole one. The value is compared only for rows
    // that must succeed.
    EXPECT_EQ(tavik_rx::parse_si(r.text, n) && n.to_u64(v), r.whole) << r.text;
    if (r.whole) {
      EXPECT_EQ(v, r.value) << r.text;
    }
  }
}

// Signs, a missing leading zero and one suffix are fine. The refusals cover a suffix or sign
// without digits, a second point or suffix, a space before the suffix, and exponents: 1e6 is no
// number here, although the time options further down accept that notation.
TEST(SiNumbers, RealNumbersAndRefusals) {
  struct row {
    const char* text;
    double value;
  };
  for (const row& r : {row{"39.0625k", 39062.5}, row{"-30", -30.0}, row{"+2.5M", 2.5e6},
                       row{".5", 0.5}, row{"0.04", 0.04}}) {
    tavik_rx::si_number n;
    ASSERT_TRUE(tavik_rx::parse_si(r.text, n)) << r.text;
    EXPECT_DOUBLE_EQ(n.to_double(), r.value) << r.text;
  }
  for (const char* bad : {"", "k", "-", ".", "1.2.3", "10x", "10 k", "1kk", "1e6", "M5", "0x10"}) {
    tavik_rx::si_number n;
    EXPECT_FALSE(tavik_rx::parse_si(bad, n)) << bad;
  }
}

// Puts a program name in front, since parse_options gets the arguments as main would. args is a
// copy, so the rows of a table stay as they are.
bool parse(std::vector<const char*> args, options& o, std::string& error) {
  args.insert(args.begin(), "tavik-rx");
  return tavik_rx::parse_options(static_cast<int>(args.size()), args.data(), o, error);
}

TEST(Options, ACaptureCommandLine) {
  options o;
  std::string error;
  ASSERT_TRUE(
      parse({"-f", "100.05M", "-s", "625k", "-a", "-30", "-g10", "-n", "2M", "-o", "cap.sigmf-data",
             "--raw=-", "--check-counter", "--description", "a test", "--timeout", "2.5"},
            o, error))
      << error;
  EXPECT_EQ(o.frequency_hz, 100'050'000u);
  EXPECT_EQ(o.sample_rate_hz, 625'000.0);
  EXPECT_EQ(o.attenuator_db, -30.0);
  EXPECT_EQ(o.gain_db, 10.0);
  EXPECT_EQ(o.sample_count, 2'000'000u);
  EXPECT_EQ(o.output_base, "cap");
  EXPECT_EQ(o.raw_path, "-");
  EXPECT_TRUE(o.check_counter);
  EXPECT_EQ(o.description, "a test");
  EXPECT_EQ(o.timeout_s, 2.5);
  EXPECT_FALSE(o.info);

  ASSERT_TRUE(
      parse({"--frequency", "12.4G", "--rate-index", "9", "-t", "0.2", "--output", "x"}, o, error))
      << error;
  EXPECT_EQ(o.frequency_hz, 12'400'000'000u);
  EXPECT_EQ(o.rate_index, 9);
  EXPECT_EQ(o.duration_s, 0.2);
  EXPECT_FALSE(o.sample_count);

  ASSERT_TRUE(parse({"-f", "9223372036854775807", "--buffer", "65536", "-r", "-"}, o, error))
      << error;
  EXPECT_EQ(o.frequency_hz, 9'223'372'036'854'775'807u);
  EXPECT_EQ(o.buffer_samples, 65'536u);

  // The correction is kept in the hundredths of a ppm the plug-in holds.
  ASSERT_TRUE(parse({"-f", "100M", "-p", "2.5", "-o", "x"}, o, error)) << error;
  EXPECT_EQ(o.correction_ppm, 2.5);
  ASSERT_TRUE(parse({"-f", "100M", "--ppm=-0.126", "-o", "x"}, o, error)) << error;
  EXPECT_EQ(o.correction_ppm, -0.13);
  ASSERT_TRUE(parse({"-f", "100M", "--ppm", "-200", "-o", "x"}, o, error)) << error;
  EXPECT_EQ(o.correction_ppm, -200.0);
  // -0 is no correction, with no sign to record.
  ASSERT_TRUE(parse({"-f", "100M", "-p", "-0", "-o", "x"}, o, error)) << error;
  EXPECT_EQ(o.correction_ppm, 0.0);
  EXPECT_FALSE(std::signbit(*o.correction_ppm));

  // The rate test takes its time only after '=', and records nothing.
  ASSERT_TRUE(parse({"--test-rates"}, o, error)) << error;
  EXPECT_EQ(o.test_rates_s, tavik_rx::default_rate_test_seconds);
  ASSERT_TRUE(parse({"--test-rates=0.3", "-s", "40M", "-g", "10", "--check-counter"}, o, error))
      << error;
  EXPECT_EQ(o.test_rates_s, 0.3);
  EXPECT_EQ(o.sample_rate_hz, 40e6);
  EXPECT_TRUE(o.check_counter);
  EXPECT_FALSE(o.frequency_hz);

  // The measure takes the carrier's true frequency, fractional too, and the
  // levels and receiver to measure with.
  ASSERT_TRUE(parse({"--measure-ppm", "100.0000005M", "-a", "-10", "-g", "0", "--serial", "7a5e"},
                    o, error))
      << error;
  EXPECT_EQ(o.measure_ppm_hz, 100'000'000.5);
  EXPECT_EQ(o.attenuator_db, -10.0);
  EXPECT_FALSE(o.frequency_hz);

  ASSERT_TRUE(parse({"--info", "--plugin", "/opt/libExtIO_tavik.so"}, o, error)) << error;
  EXPECT_TRUE(o.info);
  EXPECT_EQ(o.plugin_path, "/opt/libExtIO_tavik.so");

  // --serial is read by the clients' one rule and kept as the receiver gives it.
  for (auto [text, serial] : {std::pair{"7A5E00C0FFEE4417", "7a5e00c0ffee4417"},
                              std::pair{"0x7a5e", "7a5e"}, std::pair{"0X007A5E", "7a5e"}}) {
    ASSERT_TRUE(parse({"--info", "--serial", text}, o, error)) << error;
    EXPECT_EQ(o.serial, serial);
  }
}

TEST(Options, BadCommandLinesAreRefusedWithAReason) {
  struct row {
    std::vector<const char*> args;
    const char* reason;
  };
  const std::vector<row> rows = {
      {{}, "nothing to do"},
      {{"-f", "100M"}, "nothing to record"},
      {{"-o", "x"}, "missing -f"},
      {{"-f", "100.05X", "-o", "x"}, "bad value '100.05X' for -f"},
      {{"-f", "1.5", "-o", "x"}, "a whole number of Hz"},
      {{"-f", "-5M", "-o", "x"}, "bad value '-5M' for -f"},
      {{"-f", "100M", "-s", "0", "-o", "x"}, "bad value '0' for -s"},
      {{"-f", "100M", "-n", "0", "-o", "x"}, "bad value '0' for -n"},
      {{"-f", "100M", "-n", "1.5", "-o", "x"}, "bad value '1.5' for -n"},
      {{"-f", "100M", "-t", "-1", "-o", "x"}, "bad value '-1' for -t"},
      {{"-f", "100M", "-a", "loud", "-o", "x"}, "bad value 'loud' for -a"},
      {{"-f", "100M", "-n", "10", "-t", "1", "-o", "x"}, "either -n or -t"},
      {{"-f", "100M", "-s", "625k", "--rate-index", "5", "-o", "x"},
       "either by value (-s) or by index"},
      {{"-f", "100M", "-o"}, "needs a value"},
      {{"-f", "100M", "-o", ".sigmf-meta"}, "bad value '.sigmf-meta' for -o"},
      {{"-f", "100M", "-o", "x", "extra"}, "unexpected argument 'extra'"},
      {{"-f", "100M", "--bogus", "-o", "x"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--info=yes"}, "takes no value"},
      {{"--info", "-f", "100M"}, "--info takes no capture options"},
      {{"-f", "100M", "-o", "x", "--timeout", "0"}, "bad value '0' for --timeout"},
      {{"-f", "9223372036854775808", "-o", "x"}, "bad value '9223372036854775808' for -f"},
      {{"-f", "18446744073709551615", "-o", "x"}, "below 2^63"},
      {{"-f", "100M", "-o", "x", "--buffer", "65535"}, "bad value '65535' for --buffer"},
      {{"-f", "100M", "-o", "x", "--buffer", "2G"}, "bad value '2G' for --buffer"},
      {{"--test-rates=0"}, "bad value '0' for --test-rates"},
      {{"--test-rates=fast"}, "bad value 'fast' for --test-rates"},
      {{"--test-rates="}, "option --test-rates= needs a value: SECONDS"},
      {{"--test-rates", "2"}, "unexpected argument '2'"},
      {{"--test-rates", "-o", "x"}, "--test-rates records nothing"},
      {{"--test-rates", "-t", "1"}, "--test-rates records nothing"},
      {{"--test-rates", "--info"}, "either --info or --test-rates"},
      {{"--test-rates", "-s", "5M", "--rate-index", "2"}, "either by value (-s) or by index"},
      {{"-f", "100M", "-p", "200.5", "-o", "x"}, "bad value '200.5' for -p"},
      {{"-f", "100M", "-p", "fast", "-o", "x"}, "bad value 'fast' for -p"},
      {{"-f", "100M", "-p", "0x10", "-o", "x"}, "bad value '0x10' for -p"},
      {{"-f", "100M", "-p", "1e1", "-o", "x"}, "bad value '1e1' for -p"},
      {{"-p", "1", "-o", "x"}, "missing -f"},
      {{"--info", "-p", "1"}, "--info takes no capture options"},
      {{"--list", "-p", "1"}, "--list takes no other option"},
      {{"--measure-ppm", "0"}, "bad value '0' for --measure-ppm"},
      {{"--measure-ppm", "-100M"}, "bad value '-100M' for --measure-ppm"},
      {{"--measure-ppm"}, "option --measure-ppm needs a value: FREQ"},
      {{"--measure-ppm", "100M", "-p", "1"}, "--measure-ppm measures with no correction"},
      {{"--measure-ppm", "100M", "-f", "100M"}, "--measure-ppm tunes and records by itself"},
      {{"--measure-ppm", "100M", "-o", "x"}, "--measure-ppm tunes and records by itself"},
      {{"--measure-ppm", "100M", "-s", "625k"}, "--measure-ppm tunes and records by itself"},
      {{"--measure-ppm", "100M", "--info"}, "give one of --measure-ppm, --info"},
      {{"--info", "--serial", "0x"}, "bad value '0x' for --serial"},
      {{"--info", "--serial", "7a5e00c0ffee44170"}, "bad value '7a5e00c0ffee44170' for --serial"},
      {{"--info", "--serial", "7a5e 00"}, "bad value '7a5e 00' for --serial"},
      {{"--info", "--serial", "0x0x7a5e"}, "bad value '0x0x7a5e' for --serial"},
  };
  for (const row& r : rows) {
    options o;
    std::string error;
    EXPECT_FALSE(parse(r.args, o, error)) << r.reason;
    EXPECT_NE(error.find(r.reason), std::string::npos) << "got: " << error;
  }
}

// Both time options take any positive number in any notation, also one
// beyond what a double holds, and refuse what is not a positive number.
TEST(Options, TimesTakeEveryPositiveNumberHoweverWritten) {
  // The ends of what a double holds above zero. A positive number beyond them is expected to
  // become the nearer end, not zero or infinity: 1e-400 gives the smallest and 1e400 the largest.
  constexpr double smallest = std::numeric_limits<double>::denorm_min();
  constexpr double largest = std::numeric_limits<double>::max();
  struct row {
    const char* text;
    double seconds;
  };
  // This is 1e-401 written out without an exponent, so the clamp cannot depend on the notation.
  // The rows keep pointers into this string and the next, so both must outlive the table.
  const std::string tiny_by_digits = "0." + std::string(400, '0') + "1";
  const std::string long_mantissa = "0.1000000000000000000000000000001";
  const row taken[] = {
      {"1e-9", 1e-9},
      {"0.000000001", 1e-9},
      {"1E-9", 1e-9},
      {"1e-300", 1e-300},
      {"2.5e3", 2500.0},
      {"+0.5", 0.5},
      {".25", 0.25},
      {"1.5k", 1500.0},
      {"1e-3k", 1.0},
      {"4e-324", smallest},
      {"1e-400", smallest},
      {tiny_by_digits.c_str(), smallest},
      {long_mantissa.c_str(), 0.1},
      {"1e400", largest},
      {"1e999999999999999999999", largest},
      {"1000G", 1e12},
  };
  // The table runs once for each option, which keeps the two from drifting apart. An exponent and
  // a suffix may be combined: 1e-3k is one second.
  for (const char* option : {"-t", "--timeout"}) {
    for (const row& r : taken) {
      options o;
      std::string error;
      ASSERT_TRUE(parse({"-f", "100M", "-o", "x", option, r.text}, o, error))
          << option << " " << r.text << ": " << error;
      // duration_s is optional and timeout_s is not. The dereference relies on the ASSERT above,
      // which ends the test when the parse fails.
      EXPECT_DOUBLE_EQ(std::string_view(option) == "-t" ? *o.duration_s : o.timeout_s, r.seconds)
          << option << " " << r.text;
    }
    // Zero is refused however it is written, and so are negative numbers, exponents without digits
    // or given twice, and forms that the C library's own parser would take, such as inf, nan and
    // 0x10.
    for (const char* bad : {"0", "0.0", "0e5", "-1e-9", "-0", "", "e5", "1e", "1e+", "inf", "nan",
                            "1e5.5", "0x10", "1ee5", "1e5e5", "1.2.3", "5s"}) {
      options o;
      std::string error;
      EXPECT_FALSE(parse({"-f", "100M", "-o", "x", option, bad}, o, error)) << option << " " << bad;
      // The message must repeat the value as it was typed, together with the option it was given
      // to.
      EXPECT_NE(error.find(std::string("bad value '") + bad + "' for " + option), std::string::npos)
          << "got: " << error;
    }
  }
}

// --help lists --spectrum only where the build draws spectra, and what the
// user is told to give follows the same build.
TEST(Options, HelpListsOnlyWhatThisBuildHas) {
  const std::string text = tavik_rx::usage_text();
  EXPECT_EQ(text.find("usage: tavik-rx"), 0u);
  // Comparing two booleans tests both builds with one line: the option must be there when the
  // macro is 1 and must not be there when it is 0.
  EXPECT_EQ(text.find("--spectrum") != std::string::npos, bool(TAVIK_RX_SPECTRUM));
  EXPECT_NE(text.find("--version"), std::string::npos);
  options o;
  std::string error;
  EXPECT_EQ(parse({"-f", "100M", "--spectrum", "s.png"}, o, error), bool(TAVIK_RX_SPECTRUM))
      << error;
  // With a frequency but no output the message says what could be given, so it too may name
  // --spectrum only in a build that has it.
  EXPECT_FALSE(parse({"-f", "100M"}, o, error));
  EXPECT_EQ(error.find("--spectrum") != std::string::npos, bool(TAVIK_RX_SPECTRUM)) << error;
}

TEST(Options, VersionIsARunOfItsOwn) {
  options o;
  std::string error;
  ASSERT_TRUE(parse({"--version"}, o, error)) << error;
  EXPECT_TRUE(o.version);
  EXPECT_FALSE(parse({"--version=1"}, o, error));
  const std::string text = tavik_rx::version_text(tavik_rx::executable_directory(nullptr));
  EXPECT_EQ(text.substr(0, text.find('\n')), std::string("tavik-rx ") + TAVIK_RX_VERSION);
  EXPECT_NE(text.find(TAVIK_RX_SPECTRUM ? "GPL-2.0-or-later" : "MIT"), std::string::npos);
}

// The file after "see " on the licence line.
std::string named_licence(const std::string& version) {
  const std::size_t see = version.find(", see ");
  if (see == std::string::npos) return {};
  return version.substr(see + 6, version.find('\n', see) - see - 6);
}

TEST(Options, VersionNamesTheLicenceFileThatIsThere) {
#ifdef _WIN32
  // The zip's folder holds LICENSE.txt beside the program (the release zip's check).
  EXPECT_EQ(named_licence(tavik_rx::version_text(tavik_rx::executable_directory(nullptr))),
            "LICENSE.txt beside tavik-rx.exe");
#else
  namespace fs = std::filesystem;
  // The build tree keeps the licence where an installation keeps its copyright file.
  const std::string built =
      named_licence(tavik_rx::version_text(tavik_rx::executable_directory(nullptr)));
  EXPECT_TRUE(fs::is_regular_file(built)) << "names " << built;
  // An installation under a prefix of its own: its copyright file, beside bin/.
  const fs::path prefix =
      fs::temp_directory_path() /
      ("tavik-rx units prefix " +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  const fs::path copyright = (prefix / "bin" / TAVIK_RX_COPYRIGHT_FROM_BIN).lexically_normal();
  fs::create_directories(prefix / "bin");
  fs::create_directories(copyright.parent_path());
  std::ofstream(copyright) << "copyright\n";
  EXPECT_EQ(named_licence(tavik_rx::version_text((prefix / "bin").string())), copyright.string());
  // A program whose copyright file is not beside it names where the packages put it.
  fs::remove(copyright);
  EXPECT_EQ(named_licence(tavik_rx::version_text((prefix / "bin").string())),
            TAVIK_RX_INSTALLED_COPYRIGHT);
  EXPECT_EQ(std::string(TAVIK_RX_INSTALLED_COPYRIGHT).substr(0, 1), "/");
  fs::remove_all(prefix);
#endif
}

// A file that begins as a DLL for `machine` does (the DOS header pointing at
// the PE signature and the machine field), or plain text for machine 0.
void write_module(const std::filesystem::path& file, std::uint16_t machine) {
  // 0x86 bytes reach just to the end of the machine field at 0x84 and 0x85. The bytes not set
  // below stay zero, which also completes the four-byte signature, PE and two zeros.
  std::vector<char> bytes(0x86, 0);
  if (machine == 0) {
    bytes.assign({'n', 'o', 't', ' ', 'a', ' ', 'D', 'L', 'L'});
  } else {
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // The DOS header holds the position of the PE signature at 0x3c, lowest byte first, so this
    // one byte makes it 0x80.
    bytes[0x3c] = static_cast<char>(0x80);
    bytes[0x80] = 'P';
    bytes[0x81] = 'E';
    // Low byte first as well: 0x8664 is stored as 0x64 0x86.
    bytes[0x84] = static_cast<char>(machine & 0xff);
    bytes[0x85] = static_cast<char>(machine >> 8);
  }
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before anything looks at it.
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The first file of the three that is missing or wrong is named, in a folder
// whose name has letters beyond ASCII. FTDI's DLL may be missing there: its
// driver puts it in the system folder.
TEST(PluginFolder, NamesTheFirstFileThatIsMissingOrWrong) {
  constexpr std::uint16_t x86 = 0x014c, x64 = 0x8664, arm64 = 0xaa64, text = 0, absent = 1;
  const std::vector<std::string> files = {"ExtIO_tavik.dll", "tavik.dll", "FTD3XX.dll"};
  struct row {
    std::vector<std::uint16_t> machines;  // one per file
    int bits;
    const char* problem;
  };
  const row rows[] = {
      {{x64, x64, x64}, 64, ""},
      {{x86, x86, x86}, 32, ""},
      {{x64, x64, absent}, 64, ""},
      {{x64, absent, absent}, 64, "tavik.dll is missing from its folder"},
      {{absent, x64, x64}, 64, "ExtIO_tavik.dll is missing from its folder"},
      {{x64, x64, text}, 64, "FTD3XX.dll in its folder is not a DLL"},
      {{x64, x86, x64},
       64,
       "tavik.dll in its folder is a 32-bit DLL, which a 64-bit program "
       "cannot load"},
      {{x86, x86, x64},
       32,
       "FTD3XX.dll in its folder is a 64-bit DLL, which a 32-bit program "
       "cannot load"},
      {{x64, x64, arm64}, 64, "FTD3XX.dll in its folder is a DLL for another kind of processor"},
  };
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / tavik_rx::path_of("tavik-rx units Empfänger é λ");
  for (const row& r : rows) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (std::size_t i = 0; i < files.size(); ++i)
      if (r.machines[i] != absent) write_module(folder / files[i], r.machines[i]);
    EXPECT_EQ(tavik_rx::first_folder_problem(folder, files, r.bits, tavik_rx::companions_required),
              r.problem);
  }
  std::filesystem::remove_all(folder);
}

TEST(PluginFolder, OnlyTheTavikPluginOnWindowsHasCompanions) {
#ifdef _WIN32
  // The name is matched without regard to case, and a folder with spaces is no obstacle. Another
  // plug-in gets an empty list, so nothing is demanded of its folder.
  EXPECT_EQ(tavik_rx::plugin_companions("C:\\Program Files\\SDR\\extio_TAVIK.dll").size(), 3u);
  EXPECT_TRUE(tavik_rx::plugin_companions("C:\\SDR\\ExtIO_other.dll").empty());
#else
  EXPECT_TRUE(tavik_rx::plugin_companions("/usr/lib/libExtIO_tavik.so").empty());
#endif
}

// Counter samples from first, one 4-byte sample each.
std::vector<std::uint8_t> counter_block(std::uint32_t first, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The sum is cut to 32 bits, so a block that begins near the top runs on through zero. The
    // bytes follow lowest first.
    auto v = static_cast<std::uint32_t>(first + i);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  }
  return out;
}

TEST(CounterCheck, FindsEveryBreakAcrossBlocks) {
  struct row {
    const char* story;
    std::vector<std::pair<std::uint32_t, std::size_t>> blocks;  // first value, samples
    std::uint64_t breaks;
    std::uint64_t first_at;
    std::uint32_t expected, found;
    std::uint64_t skipped;  // a jump back skips nothing
  };
  // After a lost block, 4096 is expected and 8192 found, so 4096 samples were skipped. Across the
  // wrap 0xFFFFFFF8 is expected and 8 found, which is 16 further on modulo 2^32. In the last row
  // counting resumes from the value found, so 30 is expected before 40: two breaks of 10 each,
  // while the first_ values stay those of the earlier one.
  const std::vector<row> rows = {
      {"continuous over block edges", {{7, 4096}, {4103, 4096}, {8199, 100}}, 0, 0, 0, 0, 0},
      {"continuous across the u32 wrap", {{0xFFFFFFF0u, 8}, {0xFFFFFFF8u, 16}}, 0, 0, 0, 0, 0},
      {"a lost block", {{0, 4096}, {8192, 4096}}, 1, 4096, 4096, 8192, 4096},
      {"a lost block across the wrap", {{0xFFFFFFF0u, 8}, {0x8u, 8}}, 1, 8, 0xFFFFFFF8u, 8, 16},
      {"a repeated block", {{0, 4096}, {0, 4096}}, 1, 4096, 4096, 0, 0},
      {"two gaps", {{0, 10}, {20, 10}, {40, 10}}, 2, 10, 10, 20, 20},
  };
  for (const row& r : rows) {
    tavik_rx::counter_check check;
    std::uint64_t total = 0;
    for (auto [first, n] : r.blocks) {
      auto block = counter_block(first, n);
      EXPECT_TRUE(check.take(block.data(), n));
      total += n;
    }
    EXPECT_EQ(check.samples(), total) << r.story;
    EXPECT_EQ(check.breaks(), r.breaks) << r.story;
    EXPECT_EQ(check.skipped(), r.skipped) << r.story;
    // Without a break there is no first one to describe, so those fields are compared only where
    // one is due.
    if (r.breaks > 0) {
      EXPECT_EQ(check.first_break_at(), r.first_at) << r.story;
      EXPECT_EQ(check.first_expected(), r.expected) << r.story;
      EXPECT_EQ(check.first_found(), r.found) << r.story;
    }
  }
}

// The device drops whole blocks of its own, which need not match the
// plug-in's: a gap may fall inside a block the plug-in delivers.
TEST(CounterCheck, CountsTheSamplesSkippedInsideABlock) {
  // Values 0 to 4 are followed by 12 to 16 in the same call: at sample 5 the check expects 5,
  // finds 12 and counts 7 skipped.
  auto block = counter_block(0, 5);
  const auto after_gap = counter_block(12, 5);
  block.insert(block.end(), after_gap.begin(), after_gap.end());
  tavik_rx::counter_check check;
  EXPECT_TRUE(check.take(block.data(), 10));
  EXPECT_EQ(check.breaks(), 1u);
  EXPECT_EQ(check.skipped(), 7u);
  EXPECT_EQ(check.first_break_at(), 5u);
}

TEST(CounterCheck, CountsTheReceiversWordsWhenItSentQFirst) {
  // The plug-in sent the counter Q first; the queue swapped every sample to I/Q.
  auto block = counter_block(0x0001FFFEu, 8);
  // Source and target are the same buffer, so the swap is done in place.
  host::copy_as_iq(block.data(), block.data(), 8, host::sample_order::q_first);
  tavik_rx::counter_check as_sent(host::sample_order::q_first);
  EXPECT_TRUE(as_sent.take(block.data(), 8));
  EXPECT_EQ(as_sent.breaks(), 0u);
  tavik_rx::counter_check unaware;
  EXPECT_TRUE(unaware.take(block.data(), 8));
  EXPECT_GT(unaware.breaks(), 0u);
}

// Samples 1, 2, 3 ... as the plug-in sends them, Q first: Q = n, I = -n.
std::vector<std::uint8_t> q_first_block(std::int16_t first, std::size_t n) {
  std::vector<std::uint8_t> out;
  for (std::size_t k = 0; k < n; ++k) {
    const auto q = static_cast<std::uint16_t>(first + static_cast<std::int16_t>(k));
    const auto i = static_cast<std::uint16_t>(-(first + static_cast<std::int16_t>(k)));
    for (std::uint16_t half : {q, i}) {
      out.push_back(static_cast<std::uint8_t>(half & 0xFF));
      out.push_back(static_cast<std::uint8_t>(half >> 8));
    }
  }
  return out;
}

// The I of each sample in queued bytes.
std::vector<int> i_values(std::span<const std::uint8_t> bytes) {
  std::vector<int> out;
  for (std::size_t k = 0; k + 4 <= bytes.size(); k += 4)
    out.push_back(static_cast<std::int16_t>(bytes[k] | (bytes[k + 1] << 8)));
  return out;
}

// Takes everything queued, span by span; none is longer than `longest`.
std::vector<int> drain(tavik_rx::sample_queue& queue, std::size_t longest) {
  std::vector<int> out;
  // A wait of zero makes front() return at once, so the loop ends at the first empty span and
  // never blocks the test.
  for (auto span = queue.front(std::chrono::milliseconds(0)); !span.empty();
       span = queue.front(std::chrono::milliseconds(0))) {
    // The span is measured in bytes and longest in samples, hence the four here and in the pop
    // below.
    EXPECT_LE(span.size(), longest * 4);
    for (int i : i_values(span)) out.push_back(i);
    queue.pop(span.size() / 4);
  }
  return out;
}

std::vector<int> minus(int first, int n) {
  std::vector<int> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) out.push_back(-(first + k));
  return out;
}

TEST(SampleQueue, HandsOutIqInOrderAcrossTheWrap) {
  tavik_rx::sample_queue queue(64);  // spans of at most 8
  // Filling and draining 60 of the 64 places moves the write position to 60, four short of the
  // end, so that the next block of 8 has to wrap.
  auto first = q_first_block(1, 60);
  ASSERT_TRUE(queue.push(first.data(), 60, host::sample_order::q_first));
  EXPECT_EQ(drain(queue, 8), minus(1, 60));
  auto second = q_first_block(61, 8);
  ASSERT_TRUE(queue.push(second.data(), 8,
                         host::sample_order::q_first));  // four at the end, four at the start
  // A span cannot run past the end of the storage, so only four of the eight come back. Nothing is
  // popped here, which is why the drain on the next line starts again at 61.
  EXPECT_EQ(i_values(queue.front(std::chrono::milliseconds(0))), minus(61, 4));
  EXPECT_EQ(drain(queue, 8), minus(61, 8));
  // Empty is not enough: until close() is called, more samples may come.
  EXPECT_FALSE(queue.drained());
  queue.close();
  EXPECT_TRUE(queue.drained());
  EXPECT_EQ(queue.kept(), 68u);
  EXPECT_EQ(queue.lost(), 0u);
}

TEST(SampleQueue, DropsWholeBlocksThatDoNotFitAndRemembersWhere) {
  using gap = tavik_rx::sample_gap;
  tavik_rx::sample_queue queue(64);
  // Each push sends the beginning of this same block. The 48 samples popped are the first push, so
  // what remains at the end is the 32 of the fourth step, again numbered from 1.
  auto block = q_first_block(1, 64);
  struct step {
    std::size_t push, pop;
    bool fits;
  };
  // 48 in; 32 and 32 more do not fit (one gap after sample 48); 48 out, 32
  // in; 64 do not fit (a second gap after sample 80).
  const step steps[] = {
      {48, 0, true}, {32, 0, false}, {32, 48, false}, {32, 0, true}, {64, 0, false}};
  for (const step& s : steps) {
    // The push comes before the pop of the same step: in the third step 32 samples still meet a
    // queue with 48 of 64 places taken, and room is made only afterwards.
    EXPECT_EQ(queue.push(block.data(), s.push, host::sample_order::q_first), s.fits) << s.push;
    queue.pop(s.pop);
  }
  EXPECT_EQ(queue.gaps(), (std::vector<gap>{{48, 64}, {80, 64}}));
  EXPECT_EQ(queue.kept(), 80u);
  EXPECT_EQ(queue.lost(), 128u);
  EXPECT_EQ(drain(queue, 8), minus(1, 32));
}

// With a length, the last block is cut to it; a block dropped there still
// counts whole in its gap, as the samples after the gap jump by all of it.
TEST(SampleQueue, CutsToTheLengthAndCountsADroppedBlockWhole) {
  using gap = tavik_rx::sample_gap;
  tavik_rx::sample_queue queue(64, 100);
  auto block = q_first_block(1, 64);
  ASSERT_TRUE(queue.push(block.data(), 60, host::sample_order::q_first));
  // 40 samples are still wanted, 4 fit: the block of 64 is lost whole.
  EXPECT_FALSE(queue.push(block.data(), 64, host::sample_order::q_first));
  EXPECT_EQ(drain(queue, 8), minus(1, 60));
  // Samples 61 to 124 went with the lost block, so the stream goes on at 125. In the recording
  // that sample follows directly after number 60.
  auto next = q_first_block(125, 64);
  EXPECT_TRUE(queue.push(next.data(), 64, host::sample_order::q_first));   // cut to 40
  EXPECT_FALSE(queue.push(next.data(), 64, host::sample_order::q_first));  // past the length
  EXPECT_EQ(queue.gaps(), (std::vector<gap>{{60, 64}}));
  EXPECT_EQ(queue.kept(), 100u);
  EXPECT_EQ(queue.lost(), 64u);
  EXPECT_EQ(drain(queue, 8), minus(125, 40));
  // A gap at 60 lies behind the 60th sample, so a recording of 59 does not reach it and one of 60
  // does.
  EXPECT_EQ(queue.gaps_within(59), std::vector<gap>{});
  EXPECT_EQ(queue.gaps_within(60), (std::vector<gap>{{60, 64}}));
}

TEST(SigmfMeta, CarriesTheCoreFields) {
  tavik_rx::sigmf_description d{
      625000.0, 12'400'000'000u, "2026-12-22T01:23:45Z", "tavik_441_7 (serial 7a5e)", "", {}};
  // The text is parsed back, so these checks do not depend on indentation or on the order of the
  // fields.
  auto meta = nlohmann::json::parse(tavik_rx::sigmf_meta_text(d));
  EXPECT_EQ(meta["global"]["core:datatype"], "ci16_le");
  EXPECT_EQ(meta["global"]["core:version"], "1.0.0");
  EXPECT_EQ(meta["global"]["core:sample_rate"], 625000.0);
  EXPECT_EQ(meta["global"]["core:hw"], "tavik_441_7 (serial 7a5e)");
  EXPECT_EQ(meta["global"]["core:recorder"], "tavik-rx");
  EXPECT_FALSE(meta["global"].contains("core:description"));
  ASSERT_EQ(meta["captures"].size(), 1u);
  EXPECT_EQ(meta["captures"][0]["core:sample_start"], 0);
  EXPECT_EQ(meta["captures"][0]["core:frequency"], 12.4e9);
  EXPECT_EQ(meta["captures"][0]["core:datetime"], "2026-12-22T01:23:45Z");
  // Without gaps the annotations must still be there as an empty array and not be missing or null.
  EXPECT_TRUE(meta["annotations"].is_array());

  // Quotes and a line break have to be escaped in the file, and come back unchanged only if they
  // were.
  d.description = "quoted \"text\"\n";
  d.sample_rate_hz = 39062.5;
  meta = nlohmann::json::parse(tavik_rx::sigmf_meta_text(d));
  EXPECT_EQ(meta["global"]["core:description"], "quoted \"text\"\n");
  EXPECT_EQ(meta["global"]["core:sample_rate"], 39062.5);
}

// The correction is a field of our own, declared as an extension; the
// frequency stays the true centre.
TEST(SigmfMeta, ACorrectionIsRecordedBesideTheTrueFrequency) {
  tavik_rx::sigmf_description d{625000.0, 100'050'000u, "2026-12-22T01:23:45Z", "tavik", "", {}};
  auto meta = nlohmann::json::parse(tavik_rx::sigmf_meta_text(d));
  EXPECT_FALSE(meta["global"].contains("tavik:ppm"));
  EXPECT_FALSE(meta["global"].contains("core:extensions"));
  // The same description with only the correction added, so the two fields that appear can come
  // from nothing else. The frequency must not be shifted by the -2.5 ppm.
  d.correction_ppm = -2.5;
  meta = nlohmann::json::parse(tavik_rx::sigmf_meta_text(d));
  EXPECT_EQ(meta["global"]["tavik:ppm"], -2.5);
  ASSERT_EQ(meta["global"]["core:extensions"].size(), 1u);
  EXPECT_EQ(meta["global"]["core:extensions"][0]["name"], "tavik");
  EXPECT_EQ(meta["global"]["core:extensions"][0]["optional"], true);
  EXPECT_EQ(meta["captures"][0]["core:frequency"], 100'050'000.0);
}

TEST(SigmfMeta, EveryGapIsAnAnnotation) {
  // Positions count kept samples only: the second gap is at 20480 although 8192 samples were lost
  // before it.
  tavik_rx::sigmf_description d{625000.0, 100'000'000u, "2026-12-22T01:23:45Z",
                                "hw",     "",           {{4096, 8192}, {20480, 4096}}};
  auto meta = nlohmann::json::parse(tavik_rx::sigmf_meta_text(d));
  ASSERT_EQ(meta["annotations"].size(), 2u);
  EXPECT_EQ(
      meta["annotations"][0],
      nlohmann::json::parse(
          R"({"core:sample_start": 4096, "core:sample_count": 8192, "core:comment": "samples lost here"})"));
  EXPECT_EQ(meta["annotations"][1]["core:sample_start"], 20480);
  EXPECT_EQ(meta["annotations"][1]["core:sample_count"], 4096);
}

TEST(SigmfMeta, DatetimeIsRfc3339Utc) {
  EXPECT_EQ(tavik_rx::rfc3339_utc(0), "1970-01-01T00:00:00Z");
  // 20809 days of 86400 seconds are 1797897600, and the 5025 left over are 01:23:45.
  EXPECT_EQ(tavik_rx::rfc3339_utc(1'797'902'625), "2026-12-22T01:23:45Z");
}

TEST(ErrorText, NamesTheReasonAndSurvivesUnknownNumbers) {
  EXPECT_EQ(tavik_rx::error_text(ENOSPC), "No space left on device");
  EXPECT_EQ(tavik_rx::error_text(EPIPE), "Broken pipe");
  // The wording for an unknown number differs between systems, so it only has to be some text.
  EXPECT_FALSE(tavik_rx::error_text(987'654).empty());
}

#if TAVIK_RX_SPECTRUM
// Complex int16 samples of tones at the given offsets (Hz) and levels
// (dBFS), over a receiver's noise of a few LSB.
std::vector<std::uint8_t> tones(std::size_t n, double rate,
                                const std::vector<std::pair<double, double>>& list) {
  std::vector<std::uint8_t> out;
  // A fixed start value makes the noise the same in each run, so a test cannot pass or fail by
  // chance.
  std::uint32_t noise = 1;
  auto lsb_noise = [&] {
    noise = noise * 1664525u + 1013904223u;
    // The upper 24 bits become a fraction from 0 up to 1, which gives noise between -4 and 4 LSB.
    return 8.0 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
  };
  for (std::size_t i = 0; i < n; ++i) {
    double re = lsb_noise(), im = lsb_noise();
    for (auto [hz, dbfs] : list) {
      // The level is turned into an amplitude: -20 dBFS is a tenth of full scale, 3276.8. The sum
      // of the tones has to stay within 16 bits, as it is not limited before the conversion below.
      double a = 32768.0 * std::pow(10.0, dbfs / 20),
             ph = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
      re += a * std::cos(ph);
      im += a * std::sin(ph);
    }
    for (double v : {re, im}) {
      auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
      out.push_back(static_cast<std::uint8_t>(s & 0xFF));
      out.push_back(static_cast<std::uint8_t>(s >> 8));
    }
  }
  return out;
}

TEST(Spectrum, PeaksAtTheTonesStrongestFirst) {
  const double rate = 625000, bin = rate / 4096;
  // Eight whole frames and 100 samples more, which must not count. A bin is about 152.6 Hz wide,
  // so the tones lie at 655.36 and -327.68 bins: between bins, where the refinement of
  // strongest_peaks matters.
  auto samples = tones(4096 * 8 + 100, rate, {{100'000, -30}, {-50'000, -20}});
  tavik_rx::spectrum_accumulator acc;
  // 5000 is one frame and 904 samples, so the second frame begins in this call and is finished in
  // the next.
  acc.take(samples.data(), 5000);  // frames span the calls
  acc.take(samples.data() + std::size_t{5000} * 4, samples.size() / 4 - 5000);
  EXPECT_EQ(acc.frames(), 8u);
  auto levels = acc.levels_dbfs();
  ASSERT_EQ(levels.size(), 4096u);
  auto peaks = tavik_rx::strongest_peaks(levels, rate, 5);
  // Five were allowed, but only the two tones stand 15 dB above the median; a third entry would be
  // noise or a sidelobe.
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_NEAR(peaks[0].offset_hz, -50'000, bin / 2);
  // A Hann window reads up to about 1.4 dB low between two bins, so half a dB is met here only
  // with the parabola's correction.
  EXPECT_NEAR(peaks[0].level_dbfs, -20, 0.5);
  EXPECT_NEAR(peaks[1].offset_hz, 100'000, bin / 2);
  EXPECT_NEAR(peaks[1].level_dbfs, -30, 0.5);
  EXPECT_LT(tavik_rx::noise_floor_dbfs(levels), -100);
}

TEST(Spectrum, NoFrameNoLevels) {
  tavik_rx::spectrum_accumulator acc;
  // One sample short of a frame, the closest a capture can come to having a spectrum.
  auto samples = tones(4095, 625000, {{0, -10}});
  acc.take(samples.data(), 4095);
  EXPECT_EQ(acc.frames(), 0u);
  EXPECT_TRUE(acc.levels_dbfs().empty());
}
#endif

// A run of the receiver's samples: carriers at offsets from the LO and
// levels in dBFS, each with a phase of its own, over noise of `noise_lsb`
// rms in I and in Q, scaled as the samples are.
struct carrier_tone {
  double offset_hz;
  double dbfs;
};

std::vector<tavik_rx::complex_sample> noisy_run(std::size_t n, double rate,
                                                const std::vector<carrier_tone>& carriers,
                                                double noise_lsb = 4) {
  std::vector<tavik_rx::complex_sample> x(n);
  std::uint32_t state = 0x2545F491;
  const auto uniform = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<double>(state) / 4294967296.0;
  };
  const auto gaussian = [&] {  // a sum of four uniforms, unit variance
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += uniform();
    return (sum - 2.0) * std::sqrt(3.0);
  };
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = {noise_lsb * gaussian() / 32768, noise_lsb * gaussian() / 32768};
    for (std::size_t c = 0; c < carriers.size(); ++c)
      x[i] += std::polar(std::pow(10.0, carriers[c].dbfs / 20),
                         2 * std::numbers::pi *
                             (carriers[c].offset_hz * static_cast<double>(i) / rate +
                              0.37 * static_cast<double>(c)));
  }
  return x;
}

// The first look: each carrier that stands clear of the noise, once, however
// strong; a strong one's window far off is no second carrier, and a weak one
// is found but tells how weak it is.
TEST(CarrierSearch, FindsEachCarrierOnceWithItsLevelAboveTheNoise) {
  const double rate = 156250;
  const std::size_t fft = 4096, frames = 8;
  const double bin = rate / static_cast<double>(fft);
  const struct {
    const char* name;
    std::vector<carrier_tone> carriers;
    std::vector<double> found_hz;  // strongest first
    double min_db, max_db;         // the strongest's level above the noise
  } cases[] = {
      {"noise alone", {}, {}, 0, 0},
      {"one", {{39'062, -20}}, {39'062}, 70, 100},
      {"near full scale", {{40'000, -0.5}}, {40'000}, 85, 130},
      {"two", {{39'062, -20}, {47'062, -30}}, {39'062, 47'062}, 70, 100},
      {"one outside the window", {{39'062, -20}, {-39'062, -10}}, {39'062}, 70, 100},
      {"one weak", {{39'062, -90}}, {39'062}, 12, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto x = noisy_run(fft * frames, rate, c.carriers);
    const auto found = tavik_rx::find_carriers(x, rate, fft, 19'062, 59'062);
    ASSERT_EQ(found.size(), c.found_hz.size());
    for (std::size_t i = 0; i < found.size(); ++i)
      EXPECT_NEAR(found[i].offset_hz, c.found_hz[i], bin / 4);
    if (!found.empty()) {
      EXPECT_GE(found[0].above_noise_db, c.min_db);
      EXPECT_LE(found[0].above_noise_db, c.max_db);
    }
  }
}

// The measure: a carrier found within a few bins of the first look is
// measured over the whole run far finer than a bin of its spectrum, with an
// honest error; noise alone strays far more.
TEST(CarrierMeasure, GivesTheFrequencyToAFractionOfAHertz) {
  const double rate = 39062.5;
  const std::size_t n = 78'125;  // 2 s
  const struct {
    double offset_hz;
    double dbfs;
    double near_hz;  // where the first look saw it
  } cases[] = {
      {4882.8125, -20, 4880},
      {4883.3, -60, 4890},
      {5012.77, -40, 4990},
      {-3001.2, -30, -3000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset_hz);
    const auto x = noisy_run(n, rate, {{c.offset_hz, c.dbfs}, {c.offset_hz + 9000, -20}});
    const auto m = tavik_rx::measure_carrier(x, rate, c.near_hz, 120);
    EXPECT_NEAR(m.offset_hz, c.offset_hz, 0.01);
    EXPECT_LT(m.standard_error_hz, 0.01);
    EXPECT_GT(m.standard_error_hz * 3 + 1e-6, std::fabs(m.offset_hz - c.offset_hz));
  }
  const auto noise = tavik_rx::measure_carrier(noisy_run(n, rate, {}), rate, 4883, 120);
  EXPECT_GT(noise.standard_error_hz, 0.1);
}

// The correction is the one that, given back, lands the carrier on its
// frequency: a receiver whose reference runs p ppm fast, told lo, sits at
// lo (1 + p 1e-6), and its sample clock too, so a carrier at f shows at
// (f - lo (1 + p 1e-6)) / (1 + p 1e-6).
TEST(CarrierMeasure, CorrectionHasTheSignThatPutsTheCarrierBack) {
  for (const double p : {2.5, -7.25, 0.13, 12.0, -0.5, 200.0, -200.0}) {
    SCOPED_TRACE(p);
    const double f = 100e6, lo = 99'995'117, scale = 1 + p * 1e-6;
    const double offset = (f - lo * scale) / scale;
    EXPECT_NEAR(tavik_rx::correction_ppm(f, lo, offset), p, 1e-6);
  }
}

}  // namespace
