/*
 * Turns the command line into an options record, and writes the help, version and licence texts. A
 * table holds one entry per option, with its names, whether a value follows and a function that
 * checks the value and stores it. parse_options walks argv, looks each argument up in that table,
 * lets the entry fill the record, and checks the finished set for combinations that make sense.
 * Failures travel as a false result plus one line in a shared error string, which has to be empty
 * at the start because the combination checks read an empty string as success. Numbers go through
 * parse_si as exact decimals, except times, which parse_seconds reads because they may carry an
 * exponent.
 */
#include "tools/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

#include "tavik/api/receiver_profile.h"

namespace tavik_rx {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Power of ten for a suffix, or -1 when the character is none; callers test the sign to tell the
// two apart. Case matters for M and G but not for k, so "5m" and "5g" are refused.
int suffix_exponent(char c) {
  switch (c) {
    case 'k':
    case 'K': return 3;
    case 'M': return 6;
    case 'G': return 9;
    default: return -1;
  }
}

// Goes through the exact decimal form, so a fraction is fine as long as the suffix makes it whole:
// "100.05M" is 10005 x 10^4 and gives 100050000, while "1.5" is refused. `out` keeps its old value
// on failure.
bool parse_whole(std::string_view text, std::uint64_t& out) {
  si_number n;
  return parse_si(text, n) && n.to_u64(out);
}

// Accepts negative numbers and zero, so callers that need a positive value test for it themselves.
// Infinity and nan have no spelling here because parse_si takes digits alone. `out` is untouched
// on failure.
bool parse_real(std::string_view text, double& out) {
  si_number n;
  if (!parse_si(text, n)) return false;
  out = n.to_double();
  return true;
}

// A time in seconds, however it is written: "0.5", "1e-9", "2.5e3", "1k".
// Every positive number is taken; one too small for a double becomes the
// smallest positive double and one too large the largest, so that a value
// the user meant as positive never reads as zero or infinity.
bool parse_seconds(std::string_view text, double& out) {
  // from_chars does not take a leading plus, so it goes first. A minus is left in place and makes
  // the digit scan below stop at once with no digits, which refuses the text.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int suffix = 0;
  // The suffix comes off before the scan because from_chars would stop at it. It may follow an
  // exponent: "1e3k" is 1e3 with suffix 3, thus 1e6.
  if (!text.empty() && suffix_exponent(text.back()) >= 0) {
    suffix = suffix_exponent(text.back());
    text.remove_suffix(1);
  }
  // Checked here because from_chars also takes "inf", "nan" and a sign.
  std::size_t i = 0;
  // These counts locate the leading digit in case from_chars reports a range error. first_nonzero
  // is an index among the digits, not the characters: in "0.001" it is 3, with integer_digits 1.
  std::size_t digits = 0, integer_digits = 0, first_nonzero = std::string_view::npos;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      if (c != '0' && first_nonzero == std::string_view::npos) first_nonzero = digits;
      ++digits;
      if (!point) ++integer_digits;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  long long exponent = 0;
  if (i < text.size()) {
    // Whatever stopped the scan has to be an exponent mark, so a second point as in "1.2.3" or a
    // stray letter as in "5x" ends here.
    if (text[i] != 'e' && text[i] != 'E') return false;
    std::size_t j = i + 1;
    const bool negative = j < text.size() && text[j] == '-';
    if (j < text.size() && (text[j] == '-' || text[j] == '+')) ++j;
    if (j == text.size()) return false;
    for (; j < text.size(); ++j) {
      if (text[j] < '0' || text[j] > '9') return false;
      // The cap keeps a very long exponent from overflowing long long. It loses nothing, since
      // this number just tells too large from too small; from_chars reads the exponent from the
      // text again.
      exponent = std::min<long long>(exponent * 10 + (text[j] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars leaves v unchanged on a range error and does not say which end was passed, hence
  // the digit counts. "1e400" gives 1 - 0 - 1 + 400 = 400 and becomes the largest double;
  // "0.001e-400" gives 1 - 3 - 1 - 400 = -403 and becomes the smallest positive one.
  if (ec == std::errc::result_out_of_range) {
    // The power of ten of the leading digit says which way it fell out.
    const long long leading = static_cast<long long>(integer_digits) -
                              static_cast<long long>(first_nonzero) - 1 + exponent;
    v = leading < 0 ? std::numeric_limits<double>::denorm_min()
                    : std::numeric_limits<double>::max();
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return false;
  }
  // The suffix can push a value that did fit over the top: "1e308k" becomes infinity here, and the
  // min on the next line brings it back to the largest double. Zero stays zero, which the callers
  // refuse.
  v *= std::pow(10.0, suffix);
  out = std::min(v, std::numeric_limits<double>::max());
  return true;
}

// The length test has to come first: with a tail longer than s the subtraction would wrap around
// and compare would throw.
bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One command-line option: its names, whether a value follows, and what to do with it.
struct option_entry {
  // Written without the leading dashes; find_long compares it with the whole name, so
  // abbreviations do not match.
  const char* long_name;
  char short_name;         // 0: long form only
  const char* value_name;  // null: a flag
  // Returns false with `error` filled when the value is bad. On success it has to leave `error`
  // empty, because the combination checks that run later take any text in it as a failure.
  std::function<bool(options&, std::string_view value, std::string& error)> apply;
  // The value may be left out, and is given only as --name=VALUE (apply
  // then sees an empty value when it was left out).
  bool value_optional = false;
};

// Returns false so that an apply function can fill the message and fail in a single return
// statement.
bool bad_value(std::string& error, const char* option, std::string_view value, const char* what) {
  error = std::string("bad value '") + std::string(value) + "' for " + option + ": " + what;
  return false;
}

// The attenuator and gain options: any level in dB, into `field`.
auto level_option(std::optional<double> options::*field, const char* option) {
  // The closure keeps the `option` pointer, not a copy of the text, so it has to be a string
  // literal or something else that outlives the table. Negative levels pass, and whether the
  // receiver offers the level is not checked here.
  return [field, option](options& o, std::string_view v, std::string& e) {
    double db = 0;
    if (!parse_real(v, db)) return bad_value(e, option, v, "a level in dB");
    o.*field = db;
    return true;
  };
}

// Built on the first call and never changed afterwards, so the entry pointers that find_long and
// find_short return stay valid for the rest of the program. A new option needs an entry here, a
// place in the combination checks below and a line in usage_text.
const std::vector<option_entry>& option_table() {
  static const std::vector<option_entry> table = {
      {"help", 'h', nullptr,
       [](options& o, std::string_view, std::string&) { return o.help = true; }},
      {"version", 0, nullptr,
       [](options& o, std::string_view, std::string&) { return o.version = true; }},
      {"info", 'i', nullptr,
       [](options& o, std::string_view, std::string&) { return o.info = true; }},
      {"list", 0, nullptr,
       [](options& o, std::string_view, std::string&) { return o.list = true; }},
      {"verbose", 'v', nullptr,
       [](options& o, std::string_view, std::string&) { return o.verbose = true; }},
      {"serial", 0, "HEX",
       [](options& o, std::string_view v, std::string& e) {
         // The text is written into this local array; the assignment to o.serial copies it up to
         // its terminating null, so nothing refers to the array after the return.
         char serial[SDR_TEXT_LEN];
         if (!tavik::parse_serial_number(v, serial))
           return bad_value(e, "--serial", v, "the receiver's serial number in hex");
         o.serial = serial;
         return true;
       }},
      {"test-rates", 0, "SECONDS",
       [](options& o, std::string_view v, std::string& e) {
         // An empty value means that the option came without "=SECONDS", in which case the default
         // stands. parse_options refuses a bare "--test-rates=" beforehand, so the two cannot be
         // confused.
         double s = default_rate_test_seconds;
         if (!v.empty() && (!parse_seconds(v, s) || !(s > 0)))
           return bad_value(e, "--test-rates", v, "a time in seconds above 0, e.g. 0.5");
         o.test_rates_s = s;
         return true;
       },
       true},
      {"measure-ppm", 0, "FREQ",
       [](options& o, std::string_view v, std::string& e) {
         double hz = 0;
         if (!parse_real(v, hz) || !(hz > 0))
           return bad_value(e, "--measure-ppm", v, "a carrier's true frequency in Hz, e.g. 100M");
         o.measure_ppm_hz = hz;
         return true;
       }},
      {"plugin", 0, "PATH",
       [](options& o, std::string_view v, std::string&) {
         o.plugin_path = v;
         return true;
       }},
      {"frequency", 'f', "HZ",
       [](options& o, std::string_view v, std::string& e) {
         std::uint64_t hz = 0;
         // The upper limit is 2^63 - 1, the largest signed 64-bit number. Exact parsing matters at
         // this size, since a double cannot hold each whole number above 2^53.
         if (!parse_whole(v, hz) || hz > max_frequency_hz)
           return bad_value(e, "-f", v, "a whole number of Hz below 2^63, e.g. 100.05M");
         o.frequency_hz = hz;
         return true;
       }},
      {"samplerate", 's', "RATE",
       [](options& o, std::string_view v, std::string& e) {
         double rate = 0;
         if (!parse_real(v, rate) || rate <= 0)
           return bad_value(e, "-s", v, "a rate in S/s, e.g. 625k");
         o.sample_rate_hz = rate;
         return true;
       }},
      {"rate-index", 0, "N",
       [](options& o, std::string_view v, std::string& e) {
         std::uint64_t index = 0;
         // The limit of 1000 keeps the cast to int in range; it is not the length of the
         // receiver's list, which is unknown at this point.
         if (!parse_whole(v, index) || index > 1000)
           return bad_value(e, "--rate-index", v, "an index into the sample-rate list");
         o.rate_index = static_cast<int>(index);
         return true;
       }},
      {"attenuator", 'a', "DB", level_option(&options::attenuator_db, "-a")},
      {"gain", 'g', "DB", level_option(&options::gain_db, "-g")},
      {"ppm", 'p', "PPM",
       [](options& o, std::string_view v, std::string& e) {
         // Hundredths of a ppm, as the plug-in keeps them; -0 is 0.
         std::int64_t centi = 0;
         // Comparing in whole hundredths makes the limits exact. "2.5" becomes 250 and is stored
         // as 2.5.
         if (!tavik::parse_correction_centi_ppm(v, &centi) ||
             centi < -tavik::max_correction_centi_ppm || centi > tavik::max_correction_centi_ppm)
           return bad_value(e, "-p", v, "a correction in ppm from -200 to 200, e.g. 2.5");
         o.correction_ppm = static_cast<double>(centi) / 100;
         return true;
       }},
      {"samples", 'n', "COUNT",
       [](options& o, std::string_view v, std::string& e) {
         std::uint64_t n = 0;
         if (!parse_whole(v, n) || n == 0)
           return bad_value(e, "-n", v, "a whole number of samples above 0, e.g. 2M");
         o.sample_count = n;
         return true;
       }},
      {"duration", 't', "SECONDS",
       [](options& o, std::string_view v, std::string& e) {
         double s = 0;
         if (!parse_seconds(v, s) || !(s > 0))
           return bad_value(e, "-t", v, "a time in seconds above 0, e.g. 0.5");
         o.duration_s = s;
         return true;
       }},
      {"output", 'o', "NAME",
       [](options& o, std::string_view v, std::string& e) {
         // Either SigMF file name is accepted as well as the bare base: "a.sigmf-data" and "a"
         // both store "a". The test for empty comes after the stripping, so that ".sigmf-data"
         // alone is refused too.
         o.output_base = v;
         for (std::string_view ext : {".sigmf-data", ".sigmf-meta"})
           if (ends_with(o.output_base, ext))
             o.output_base.resize(o.output_base.size() - ext.size());
         if (o.output_base.empty()) return bad_value(e, "-o", v, "a file name without extension");
         return true;
       }},
      {"raw", 'r', "FILE",
       [](options& o, std::string_view v, std::string& e) {
         // An empty path means "not given" in check_combination, so it is refused here instead of
         // being lost silently. A single "-" is stored as it stands.
         if (v.empty()) return bad_value(e, "-r", v, "a file name, or - for standard output");
         o.raw_path = v;
         return true;
       }},
      {"spectrum", 0, "FILE.png",
       [](options& o, std::string_view v, std::string& e) {
#if TAVIK_RX_SPECTRUM
         if (v.empty()) return bad_value(e, "--spectrum", v, "a file name");
         o.spectrum_path = v;
         return true;
#else
         (void)o;
         (void)v;
         // The option stays in the table even when the build lacks it, so the user reads why it
         // cannot work and not that it is unknown.
         e = "--spectrum is not available in this build (it needs FFTW and cairo)";
         return false;
#endif
       }},
      {"description", 0, "TEXT",
       [](options& o, std::string_view v, std::string&) {
         o.description = v;
         return true;
       }},
      {"check-counter", 0, nullptr,
       [](options& o, std::string_view, std::string&) { return o.check_counter = true; }},
      {"buffer", 0, "COUNT",
       [](options& o, std::string_view v, std::string& e) {
         std::uint64_t n = 0;
         // Both ends are allowed. The message spells the limits out as digits, so it has to change
         // along with min_buffer_samples and max_buffer_samples.
         if (!parse_whole(v, n) || n < min_buffer_samples || n > max_buffer_samples)
           return bad_value(e, "--buffer", v, "a number of samples from 65536 to 1073741824");
         o.buffer_samples = n;
         return true;
       }},
      {"timeout", 0, "SECONDS",
       [](options& o, std::string_view v, std::string& e) {
         double s = 0;
         if (!parse_seconds(v, s) || !(s > 0))
           return bad_value(e, "--timeout", v, "a time in seconds above 0");
         o.timeout_s = s;
         return true;
       }},
  };
  return table;
}

const option_entry* find_long(std::string_view name) {
  for (const auto& e : option_table())
    if (name == e.long_name) return &e;
  return nullptr;
}

// Long-only options have 0 as their short name, and the test for it keeps them out of the search.
const option_entry* find_short(char name) {
  for (const auto& e : option_table())
    if (e.short_name != 0 && name == e.short_name) return &e;
  return nullptr;
}

// --test-rates records nothing: the samples are only counted (and, with
// --check-counter, checked), at every rate or the one -s or --rate-index gives.
bool check_rate_test(const options& o, std::string& error) {
  // Conflicts are tested in turn and the first one found gives the message. -f, -a, -g, -p,
  // --check-counter and --buffer are not among them, so they may go with a rate test.
  if (o.info) {
    error = "give either --info or --test-rates, not both";
  } else if (o.sample_count || o.duration_s || !o.output_base.empty() || !o.raw_path.empty() ||
             !o.spectrum_path.empty() || !o.description.empty()) {
    error = "--test-rates records nothing: it takes no -n, -t, -o, -r, --spectrum or --description";
  } else if (o.sample_rate_hz && o.rate_index) {
    error = "give the sample rate either by value (-s) or by index (--rate-index), not both";
  }
  return error.empty();
}

// --measure-ppm picks its own LO and rates, and measures with no correction.
bool check_measure(const options& o, std::string& error) {
  // --list, --info and --test-rates are looked at here because check_combination comes to this
  // function before it handles any of them.
  if (o.list || o.info || o.test_rates_s)
    error = "give one of --measure-ppm, --info, --list and --test-rates";
  else if (o.correction_ppm)
    error = "--measure-ppm measures with no correction: it takes no -p";
  else if (o.frequency_hz || o.sample_rate_hz || o.rate_index || o.sample_count || o.duration_s ||
           !o.output_base.empty() || !o.raw_path.empty() || !o.spectrum_path.empty() ||
           !o.description.empty() || o.check_counter)
    error =
        "--measure-ppm tunes and records by itself: it takes no -f, -s, --rate-index, -n, -t, -o, "
        "-r, --spectrum, --description or --check-counter";
  return error.empty();
}

// The combinations that make a run: one thing to do, and what it needs.
bool check_combination(const options& o, std::string& error) {
  // Help and version win over every conflict below. A bad value or an unknown option has already
  // failed in parse_options, so "--help --buffer 1" is still an error.
  if (o.help || o.version) return true;
  if (o.measure_ppm_hz) return check_measure(o, error);
  if (o.list) {
    if (o.info || o.test_rates_s || !o.serial.empty() || o.frequency_hz || o.sample_rate_hz ||
        o.rate_index || o.attenuator_db || o.gain_db || o.correction_ppm || o.sample_count ||
        o.duration_s || !o.output_base.empty() || !o.raw_path.empty() || !o.spectrum_path.empty() ||
        o.check_counter || o.buffer_samples)
      error = "--list takes no other option but --plugin and -v";
    return error.empty();
  }
  if (o.test_rates_s) return check_rate_test(o, error);
  // The optional fields are tested for being set, not for their value, so "-a 0" counts as a
  // capture option. Serial number, plug-in path, description and timeout are left out: by
  // themselves they do not ask for a recording.
  bool capture_options = o.frequency_hz || o.sample_rate_hz || o.rate_index || o.attenuator_db ||
                         o.gain_db || o.correction_ppm || o.sample_count || o.duration_s ||
                         !o.output_base.empty() || !o.raw_path.empty() ||
                         !o.spectrum_path.empty() || o.check_counter || o.buffer_samples;
  if (o.info) {
    if (capture_options) error = "--info takes no capture options";
    return !capture_options;
  }
#if TAVIK_RX_SPECTRUM
  constexpr const char* outputs = "-o, -r or --spectrum";
  constexpr const char* recordings = "-o NAME, -r FILE or --spectrum FILE.png";
#else
  constexpr const char* outputs = "-o or -r";
  constexpr const char* recordings = "-o NAME or -r FILE";
#endif
  // At most one message is set, for the first thing wrong. With "-a 10" alone capture_options is
  // true, so the user is told that -f is missing and not that there is nothing to do. Giving no
  // rate, or neither -n nor -t, is accepted.
  if (!capture_options) {
    error = std::string("nothing to do: give --info, --list, --test-rates, or -f with ") + outputs +
            " (see --help)";
  } else if (!o.frequency_hz) {
    error = "missing -f: the LO frequency to tune to";
  } else if (o.output_base.empty() && o.raw_path.empty() && o.spectrum_path.empty()) {
    error = std::string("nothing to record: give ") + recordings;
  } else if (o.sample_rate_hz && o.rate_index) {
    error = "give the sample rate either by value (-s) or by index (--rate-index), not both";
  } else if (o.sample_count && o.duration_s) {
    error = "give either -n or -t, not both";
  }
  return error.empty();
}

}  // namespace

// Collects all digits into the mantissa and lets the point and the suffix move the exponent:
// "100.05M" gives mantissa 10005 and exponent -2 + 6 = 4. `out` is reset first and may hold a
// partial number after a failure, so it is to be read only when the result is true.
bool parse_si(std::string_view text, si_number& out) {
  out = si_number{};
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) out.negative = text[i++] == '-';
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      auto d = static_cast<std::uint64_t>(c - '0');
      // Tested before the multiplication, since unsigned arithmetic would wrap around unnoticed.
      // Zeros after the point count as digits too, so a 1 with twenty zeros behind the point is
      // refused although its value is small.
      if (out.mantissa > (u64_max - d) / 10) return false;
      out.mantissa = out.mantissa * 10 + d;
      if (point) --out.exponent;
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i < text.size()) {
    int e = suffix_exponent(text[i++]);
    // The suffix has to be the last character, which refuses "5kk" and "100kHz". An exponent as in
    // "1e3" fails as well, because e is not a suffix.
    if (e < 0 || i != text.size()) return false;
    out.exponent += e;
  }
  return true;
}

// Works in integers throughout, so nothing is rounded. At most one of the two loops runs,
// depending on the sign of the exponent. "-0" is accepted as 0, other negative numbers are not,
// and `out` is written only on success.
bool si_number::to_u64(std::uint64_t& out) const {
  if (negative && mantissa != 0) return false;
  std::uint64_t v = mantissa;
  for (int e = exponent; e > 0; --e) {
    if (v > u64_max / 10) return false;
    v *= 10;
  }
  for (int e = exponent; e < 0; ++e) {
    // A remainder means that a fraction is left: "39.0625k" is 390625 x 10^-1 and fails here on
    // the 5, while "2.000" loses its three zeros and gives 2.
    if (v % 10 != 0) return false;
    v /= 10;
  }
  out = v;
  return true;
}

double si_number::to_double() const {
  // Powers of ten up to 1e22 are exact in a double, so 39.0625k is exactly 39062.5.
  double v = static_cast<double>(mantissa);
  // A negative exponent divides by a positive power because 0.1 and its like are not exact in a
  // double; multiplying by them would add a rounding error of their own.
  v = exponent >= 0 ? v * std::pow(10.0, exponent) : v / std::pow(10.0, -exponent);
  return negative ? -v : v;
}

// Options may come in any order, and when one is repeated the later value replaces the earlier
// one. On failure `out` holds whatever was stored up to that point.
bool parse_options(int argc, const char* const* argv, options& out, std::string& error) {
  out = options{};
  error.clear();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const option_entry* entry = nullptr;
    std::optional<std::string_view> inline_value;
    // A lone "--" or "-" matches neither branch and is reported as an unexpected argument, as is
    // any word without a dash.
    if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      std::string_view name = arg.substr(2);
      // Splits at the first equals sign, so the value itself may contain more of them, as a path
      // or a description can.
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      entry = find_long(name);
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      entry = find_short(arg[1]);
      // Everything after the letter is the value, as in "-f100M". Short flags therefore cannot be
      // bundled: "-iv" reads as -i with the value "v" and is refused below.
      if (arg.size() > 2) inline_value = arg.substr(2);
    } else {
      error = "unexpected argument '" + std::string(arg) + "' (see --help)";
      return false;
    }
    if (entry == nullptr) {
      error = "unknown option '" + std::string(arg) + "' (see --help)";
      return false;
    }
    std::string_view value;
    // The next argument is never taken for such an option, since it could not be told from a
    // separate word: "--test-rates 5" fails on the "5", and the time has to be written
    // "--test-rates=5".
    if (entry->value_optional) {
      if (inline_value && inline_value->empty()) {
        error =
            "option --" + std::string(entry->long_name) + "= needs a value: " + entry->value_name;
        return false;
      }
      if (inline_value) value = *inline_value;
    } else if (entry->value_name == nullptr) {
      if (inline_value) {
        error = "option --" + std::string(entry->long_name) + " takes no value";
        return false;
      }
    } else if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like, so that "-a -30" works. The loop index
      // moves on with it, which keeps the value from being read as an option.
      value = argv[++i];
    } else {
      error = "option " + std::string(arg) + " needs a value: " + entry->value_name;
      return false;
    }
    if (!entry->apply(out, value, error)) return false;
  }
  // Runs after the last argument, because a conflict can be judged only once the whole set is
  // known.
  return check_combination(out, error);
}

std::string usage_text() {
#if TAVIK_RX_SPECTRUM
  constexpr const char* spectrum_usage = " [--spectrum FILE.png]";
  constexpr const char* spectrum_option =
      "      --spectrum FILE    averaged power spectrum as a PNG picture, strongest peaks on "
      "stderr\n";
#else
  constexpr const char* spectrum_usage = "";
  constexpr const char* spectrum_option = "";
#endif
  // The defaults and limits in this text are typed by hand, such as 2 s, 65536 samples and 10 s,
  // and have to follow the constants in the header. The pieces between the plus signs are joined
  // by the compiler as adjacent literals, so the library directory macro has to be a string
  // literal; the std::string in the middle makes the plus signs legal.
  std::string text =
      "usage: tavik-rx --info [--serial HEX] [--plugin PATH] [-v]\n"
      "       tavik-rx --list [--plugin PATH] [-v]\n"
      "       tavik-rx --test-rates[=SECONDS] [-s RATE | --rate-index N] [-f HZ] [-a DB] [-g DB]\n"
      "                [-p PPM] [--check-counter] [options]\n"
      "       tavik-rx -f HZ [-s RATE | --rate-index N] [-a DB] [-g DB] [-p PPM]\n"
      "                [-n COUNT | -t SECONDS]\n"
      "                [-o NAME] [-r FILE|-]" +
      std::string(spectrum_usage) +
      " [--check-counter] [options]\n"
      "       tavik-rx --measure-ppm FREQ [-a DB] [-g DB] [options]\n"
      "       tavik-rx --help | --version\n"
      "\n"
      "Records complex int16 samples from a Tavik receiver through its ExtIO plug-in.\n"
      "Numbers take the SI suffixes k, M and G: 100.05M, 625k, 2M; times also an\n"
      "exponent: 1e-3.\n"
      "\n"
      "  -i, --info             show the receiver and the rates, attenuator and gain it offers\n"
      "      --list             list every attached receiver: its bridge, its serial number,\n"
      "                         and whether it is free or open in another program\n"
      "      --serial HEX       use the receiver with this serial number (default: the first\n"
      "                         free one)\n"
      "  -v, --verbose          with --info, --list and --measure-ppm, also the device\n"
      "                         library's own lines\n"
      "                         (on standard error; a recording always shows them)\n"
#if defined(_WIN32)
      "      --plugin PATH      the ExtIO plug-in to load (default: ExtIO_tavik.dll next\n"
      "                         to this program)\n"
#else
      "      --plugin PATH      the ExtIO plug-in to load (default: libExtIO_tavik.so,\n"
      "                         looked for from this program's directory in ., ../lib\n"
      "                         and " TAVIK_RX_INSTALLED_LIB_DIR
      ")\n"
#endif
      "      --test-rates[=SECONDS]\n"
      "                         stream each rate of the receiver's list (or the one -s or\n"
      "                         --rate-index gives) for SECONDS (default 2), record nothing,\n"
      "                         and print on standard output, for each rate, the samples that\n"
      "                         came against the rate's worth over the time they took, then a\n"
      "                         verdict; a rate up to 50 ms of samples short is whole (a\n"
      "                         longer time tells smaller losses); -f defaults to 100M\n"
      "      --measure-ppm FREQ measure the correction (see -p) against a carrier whose\n"
      "                         true frequency FREQ you know, such as a signal generator's\n"
      "                         or a beacon's: tavik-rx looks for it within 200 ppm of\n"
      "                         FREQ, measures it for 2 s and prints the correction and\n"
      "                         how to give it to each front end; it measures with no\n"
      "                         correction and takes -a, -g, --serial and --timeout\n"
      "  -f, --frequency HZ     LO frequency in Hz\n"
      "  -s, --samplerate RATE  sample rate in S/s, one of the receiver's list (see --info)\n"
      "      --rate-index N     sample rate by its position in that list, from 0\n"
      "  -a, --attenuator DB    attenuator setting in dB, one of the receiver's list\n"
      "  -g, --gain DB          gain in dB, one of the receiver's list\n"
      "  -p, --ppm PPM          frequency correction: the receiver's reference runs PPM\n"
      "                         parts per million fast (negative: slow), from -200 to 200\n"
      "                         in steps of 0.01; the receiver is tuned to HZ / (1 + PPM\n"
      "                         x 1e-6), and the recording says HZ and the correction\n"
      "  -n, --samples COUNT    number of samples to record\n"
      "  -t, --duration SECONDS time to record; without -n or -t, record until Ctrl-C\n"
      "                         (Ctrl-C, SIGTERM, SIGHUP or a closed output pipe end a\n"
      "                         recording cleanly; three signals end the program at once)\n"
      "  -o, --output NAME      SigMF recording NAME.sigmf-data (ci16_le) and NAME.sigmf-meta\n"
      "  -r, --raw FILE         raw ci16_le samples to FILE, or to standard output with -\n" +
      spectrum_option +
      "      --description TEXT core:description of the SigMF recording\n"
      "      --check-counter    check that the samples carry an unbroken counter pattern\n"
      "                         (the emulated receiver with TAVIK_SIM_CONTENT=counter);\n"
      "                         a break means samples were lost, and the exit code is 6\n"
      "      --buffer COUNT     samples held while the outputs are slow (default: one\n"
      "                         second's worth, at least 65536); what does not fit is lost,\n"
      "                         told on stderr and marked in the SigMF annotations\n"
      "      --timeout SECONDS  give up when no samples arrive for this long (default 10)\n"
      "  -h, --help             this text\n"
      "      --version          the version of tavik-rx and the licence of this build\n"
      "\n"
      "Samples are written as I then Q, whichever order the plug-in delivers them in.\n"
      "Messages, progress and the device library's lines go to standard error; standard\n"
      "output carries only the --info or --list report or the raw samples of -r -.\n"
      "Exit codes: 0 done (also after Ctrl-C or another signal), 1 capture ended early\n"
      "(stream fault or stall), 2 bad arguments, 3 plug-in not loadable, 4 no receiver,\n"
      "5 output not writable, 6 counter pattern broken, 7 samples lost because the\n"
      "outputs fell behind (with --test-rates: tavik-rx could not keep up), 8 with\n"
      "--test-rates: a rate lost samples before they reached tavik-rx, 9 with\n"
      "--measure-ppm: no carrier to measure near FREQ (none, more than one, or one\n"
      "too weak).\n";
  return text;
}

// The licence's text as this installation has it: on Windows LICENSE.txt in
// the zip's folder; elsewhere the copyright file of the package that holds
// tavik-rx, where an installation under any prefix (or the build tree, which
// keeps a copy there) has it beside bin/, else where the packages put it.
std::string licence_file(const std::string& executable_dir) {
#if defined(_WIN32)
  (void)executable_dir;
  return "LICENSE.txt beside tavik-rx.exe";
#else
  namespace fs = std::filesystem;
  // lexically_normal folds any ".." in the text of the path without looking at the disk, so the
  // user sees a tidy path.
  const fs::path beside =
      (fs::path(executable_dir) / TAVIK_RX_COPYRIGHT_FROM_BIN).lexically_normal();
  std::error_code ec;
  // Without a known directory the path would be relative to the current one and could match an
  // unrelated file, so it is skipped. The error_code overload returns false instead of throwing
  // when the path cannot be examined.
  if (!executable_dir.empty() && fs::is_regular_file(beside, ec)) return beside.string();
  return TAVIK_RX_INSTALLED_COPYRIGHT;
#endif
}

// The licence named depends on the same build switch as the --spectrum option, so the two have to
// stay tied together.
std::string version_text(const std::string& executable_dir) {
  // A tavik-rx that links FFTW (for --spectrum) is a combined work under
  // FFTW's GPL; without it the program stays under the sources' MIT licence.
#if TAVIK_RX_SPECTRUM
  constexpr const char* licence =
      "licence: GPL-2.0-or-later (this build links FFTW for --spectrum; its sources are MIT), "
      "see ";
#else
  constexpr const char* licence = "licence: MIT, see ";
#endif
  return std::string("tavik-rx ") + TAVIK_RX_VERSION + "\n" + licence +
         licence_file(executable_dir) + "\n";
}

}  // namespace tavik_rx
