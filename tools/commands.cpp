/*
 * Runs the tool's two jobs on a receiver: printing what it reports about itself, and capturing its
 * samples. Both first find the plug-in, load it and open the device through the same helper, and
 * failures travel upward as tool_failure with an exit code. A capture then applies the chosen
 * settings, since the sample rate sizes everything after it, creates the outputs, and passes
 * borrowed pointers to them in the plan that capture() works through. Afterwards the data is
 * finished before its metadata, the result is summed up, and the gravest problem decides the exit
 * code. Messages go to standard error, which leaves standard output to the info report or raw
 * samples.
 */
#include "tools/commands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/capture.h"
#include "tools/counter_check.h"
#include "tools/process_streams.h"
#include "tools/receiver_session.h"
#include "tools/sample_file.h"
#include "tools/sigmf.h"
#if TAVIK_RX_SPECTRUM
#include "tools/spectrum.h"
#include "tools/spectrum_plot.h"
#endif

namespace tavik_rx {

namespace {

// "40000000 20000000 [625000] ..." with the current entry in brackets.
template <typename T>
std::string list_line(const std::vector<T>& values, int current) {
  // A current index that matches no entry, such as -1, simply leaves every value without brackets.
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string v = number(static_cast<double>(values[i]));
    if (static_cast<int>(i) == current) {
      v.insert(0, 1, '[');
      v += ']';
    }
    out += (i == 0 ? "" : " ") + v;
  }
  return out;
}

std::string order_text(host::sample_order order) {
  return order == host::sample_order::q_first
             ? "Q then I (the plug-in's status 135); recorded as I then Q"
             : "I then Q";
}

// A type outside the three named ones is shown as its bare number, so an unexpected plug-in still
// gets a readable report.
std::string hw_type_text(std::int32_t type) {
  switch (type) {
    case EXTIO_HW_INT16: return "3 (complex int16)";
    case EXTIO_HW_INT32: return "6 (complex int32)";
    case EXTIO_HW_FLOAT32: return "7 (complex float32)";
    default: return std::to_string(type);
  }
}

// All three parts being zero stands for a version nobody supplied; 1.0.0 or 0.0.1 is printed as it
// is.
std::string version_text(const tavik_version& v) {
  if (v.major == 0 && v.minor == 0 && v.build == 0) return "not known";
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
}

// FTDI's D3XX as the device library sees it, or what stands in for it: a
// user must never take the emulated bridge for a receiver.
std::string d3xx_line(const device_library* library) {
  // Zeroed first, so a field left unfilled reads as "not known" or as not emulated. The tests
  // below must keep their order: the library pointer, then its get_info entry, then the call that
  // needs both.
  tavik_info facts{};
  if (library == nullptr || library->get_info == nullptr || !library->get_info(nullptr, &facts))
    return "not known";
  return "driver " + version_text(facts.d3xx_driver) + ", library " +
         version_text(facts.d3xx_library) +
         (facts.d3xx_emulated != 0 ? " (emulated: no real receiver)" : "");
}

// What the plug-in's model field holds: InitHW gives the host 16 bytes.
constexpr const char* model_note = "the ExtIO model field: the serial, cut to 15 digits";

}  // namespace

// Leaves the receiver loaded and open, ready for its settings to be read or changed; both run_info
// and run_capture start here. Loading must come first, because opening goes through the plug-in.
void open_receiver(receiver_session& receiver, const options& o, const run_context& ctx) {
  // The reports of --info and --measure-ppm stand alone; a recording keeps
  // the library's lines.
  receiver.load(plugin_path(o, ctx), o.verbose || (!o.info && !o.measure_ppm_hz));
  // Only the opening is guarded: a failure to load the plug-in already names its cause and passes
  // through untouched.
  try {
    receiver.open(o.correction_ppm, o.serial);
  } catch (const tool_failure& f) {
    // A plug-in that cannot load the libraries behind it finds no receiver
    // either; a fault in its folder is then the likelier cause to name.
    if (f.code() == exit_code::no_receiver) receiver.check_folder();
    // With a serial number given, "no receiver" may only mean that this one is absent or taken, so
    // the message names it. Other failures, and a missing receiver when no serial was asked for,
    // are rethrown unchanged.
    if (f.code() == exit_code::no_receiver && !o.serial.empty())
      throw tool_failure(exit_code::no_receiver, "no free receiver has the serial number " +
                                                     o.serial + " (tavik-rx --list shows them)");
    throw;
  }
}

namespace {

#if TAVIK_RX_SPECTRUM
// The limit for both the picture and the printed peak lines, which share one list.
constexpr std::size_t peaks_reported = 5;

// Creates the picture's file now, so that an unwritable place stops the run
// before the capture rather than after it.
void check_writable(const std::string& path) {
  // Only the opening is tried: nothing is written, and the file is closed at once. draw_spectrum
  // writes to the same path after the capture.
  std::FILE* f = open_for_writing(path);
  if (f == nullptr)
    throw tool_failure(exit_code::output, "cannot write " + path + ": " + error_text(errno));
  std::fclose(f);
}
#endif

// -t as a count of samples; refused when that does not fit in 64 bits.
std::uint64_t samples_for(double seconds, double rate) {
  // Doubles just below 2^64 lie 2048 apart, so this is 2^64 - 2048. Comparing with 2^64 - 1 would
  // not do, as that rounds up to 2^64, which no longer fits the cast below.
  constexpr double limit = 18'446'744'073'709'549'568.0;  // the largest double below 2^64
  const double samples = std::round(seconds * rate);
  // Written as a negated "at most" so that a NaN, for which every comparison is false, is refused
  // too.
  if (!(samples <= limit))
    throw tool_failure(exit_code::usage, "-t " + number(seconds) + " s at " + number(rate) +
                                             " S/s is more samples than tavik-rx can count");
  // At least one sample, even when the time rounds to none: 0.0000001 s at 625000 S/s is 0.0625,
  // which rounds to 0 and becomes 1. An ordinary 2.5 s gives 1562500.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(samples));
}

}  // namespace

// Standard error, because standard output may be carrying raw samples.
void say(const std::string& line) { write_text(stderr, "tavik-rx: " + line + "\n"); }

// The format must take exactly one double. Text beyond 47 characters is cut off rather than
// overrunning the buffer.
std::string number(double v, const char* fmt) {
  char text[48];
  std::snprintf(text, sizeof text, fmt, v);
  return text;
}

// Without an explicit size the queue holds one second of samples, rounded up, but no fewer than
// min_buffer_samples. A size the user gives is taken as it is, even below that minimum.
std::size_t queue_samples_for(const options& o, double rate) {
  return static_cast<std::size_t>(
      o.buffer_samples ? *o.buffer_samples
                       : std::max<std::uint64_t>(min_buffer_samples,
                                                 static_cast<std::uint64_t>(std::ceil(rate))));
}

std::string plugin_path(const options& o, const run_context& ctx) {
  // A path the user gives is returned without looking whether it exists; a wrong one shows up when
  // the plug-in is loaded.
  if (!o.plugin_path.empty()) return o.plugin_path;
  namespace fs = std::filesystem;
  const fs::path dir = path_of(ctx.executable_dir);
  // The build tree keeps the plug-in in ../lib; an installed program finds it in
  // its prefix's library directory, which may lie deeper (lib/x86_64-linux-gnu).
  std::vector<fs::path> dirs = {dir, dir / ".." / "lib"};
  // Skipped when it is spelled like the build tree's directory, so that the same place is neither
  // searched nor named twice.
  if (fs::path installed = dir / TAVIK_RX_INSTALLED_LIB_DIR; installed != dirs.back())
    dirs.push_back(installed);
  // With an error code, exists() answers false for a directory it cannot examine instead of
  // throwing, and the search moves on to the next.
  std::error_code ec;
  std::string looked;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (fs::exists(dirs[i] / TAVIK_RX_PLUGIN_FILE, ec))
      return text_of(dirs[i] / TAVIK_RX_PLUGIN_FILE);
    // Builds the list for the error message as it goes: two places read "A and B", three read "A,
    // B and C".
    looked += (i == 0 ? "" : i + 1 == dirs.size() ? " and " : ", ") + text_of(dirs[i]);
  }
  throw tool_failure(exit_code::plugin, std::string("cannot find the ExtIO plug-in ") +
                                            TAVIK_RX_PLUGIN_FILE + " (looked in " + looked +
                                            "); give its path with --plugin");
}

exit_code run_info(const options& o, const run_context& ctx) {
  receiver_session receiver;
  open_receiver(receiver, o, ctx);
  const receiver_info& info = receiver.info();
  std::FILE* out = ctx.standard_output;
  std::fprintf(out, "device:       %s\n", info.name.c_str());
  std::fprintf(out, "model:        %s (%s)\n", info.model.c_str(), model_note);
  std::fprintf(out, "hardware:     type %s\n", hw_type_text(info.hw_type).c_str());
  std::fprintf(out, "sample order: %s\n", order_text(receiver.order()).c_str());
  std::fprintf(out, "sample rates: %s S/s\n",
               list_line(info.sample_rates, info.rate_index).c_str());
  std::fprintf(out, "attenuator:   %s dB\n",
               list_line(info.attenuators, info.attenuator_index).c_str());
  std::fprintf(out, "gain:         %s dB\n", list_line(info.gains, info.gain_index).c_str());
  std::fprintf(out, "d3xx:         %s\n", d3xx_line(receiver.library()).c_str());
  // A failed write may surface only at the flush; either way the error flag stays.
  if (std::fflush(out) != 0 || std::ferror(out) != 0)
    throw tool_failure(exit_code::output,
                       std::string("writing standard output failed: ") + error_text(errno));
  return exit_code::ok;
}

namespace {

// Everything a capture writes to, created before the stream starts. The
// raw output comes first, so a closed pipe is seen before the samples it
// refused reach the recording.
struct capture_outputs {
  // These own the outputs, while the plan's consumer list holds plain pointers to them, so this
  // object must live until capture() has returned. A null pointer means that the output was not
  // asked for.
  std::unique_ptr<sigmf_recording> recording;
  std::unique_ptr<sample_file> raw;
  std::unique_ptr<counter_check> counter;
#if TAVIK_RX_SPECTRUM
  std::unique_ptr<spectrum_accumulator> spectrum;
#endif

  capture_outputs(const options& o, const run_context& ctx, const sigmf_description& description,
                  host::sample_order sent, std::vector<sample_consumer*>& consumers) {
    if (!o.output_base.empty())
      recording = std::make_unique<sigmf_recording>(o.output_base, description);
    if (o.raw_path == "-") {
      // On platforms that tell text from binary streams, text mode would insert a byte before
      // every 0x0A in the samples and shift all that follows.
      set_binary(ctx.standard_output);
      raw = std::make_unique<sample_file>(ctx.standard_output, "standard output");
    } else if (!o.raw_path.empty()) {
      raw = std::make_unique<sample_file>(o.raw_path);
    }
    if (raw) consumers.push_back(raw.get());
    if (recording) consumers.push_back(&recording->data());
    if (o.check_counter) {
      counter = std::make_unique<counter_check>(sent);
      consumers.push_back(counter.get());
    }
#if TAVIK_RX_SPECTRUM
    if (!o.spectrum_path.empty()) {
      check_writable(o.spectrum_path);
      spectrum = std::make_unique<spectrum_accumulator>();
      consumers.push_back(spectrum.get());
    }
#endif
  }
};

// Runs before the stream starts, so the LO shown is the one requested; run_capture reports a
// different tuning afterwards. An attenuator or gain index outside its list makes at() throw.
void report_settings(const receiver_info& info, const capture_plan& plan, double rate,
                     host::sample_order order) {
  if (order == host::sample_order::q_first)
    say("the plug-in sends Q then I (its status 135): recording I then Q");
  say(info.name + " model " + info.model + ": LO " +
      number(static_cast<double>(plan.lo_hz) / 1e6, "%.6f") + " MHz, " + number(rate) +
      " S/s, attenuator " +
      number(info.attenuators.at(static_cast<std::size_t>(info.attenuator_index))) + " dB, gain " +
      number(info.gains.at(static_cast<std::size_t>(info.gain_index))) + " dB");
  say(plan.samples ? "recording " + std::to_string(*plan.samples) + " samples (" +
                         number(static_cast<double>(*plan.samples) / rate, "%.3f") + " s)"
                   : std::string("recording until Ctrl-C"));
}

std::uint64_t lost_samples(const std::vector<sample_gap>& gaps) {
  std::uint64_t n = 0;
  for (const sample_gap& g : gaps) n += g.samples;
  return n;
}

// At most one reason for the end is given, and a signal takes precedence over a closed output. A
// capture that reached its sample count gets only the summary.
void report_result(const capture_result& r, double rate) {
  if (r.signal == SIGINT)
    say("interrupted");
  else if (r.signal != 0)
    say(std::string("interrupted by ") + signal_name(r.signal));
  else if (r.output_closed)
    say("ended: the reader of the output went away");
  // The first time is the length of the recording, samples over rate: 1250000 at 625000 S/s is
  // 2.000 s. The second is how long the stream ran. The achieved rate is left out when it is zero.
  say(std::to_string(r.samples) + " samples (" +
      number(static_cast<double>(r.samples) / rate, "%.3f") + " s at " + number(rate) +
      " S/s) in " + number(r.seconds, "%.2f") + " s, " +
      number(static_cast<double>(r.samples * bytes_per_sample) / 1e6, "%.2f") + " MB" +
      (r.achieved_rate > 0 ? ", " + number(r.achieved_rate / 1e3, "%.1f") + " kS/s achieved" : ""));
}

// True when the counter ran on without a break.
bool report_counter(const counter_check& counter) {
  if (counter.breaks() == 0) {
    say("counter pattern: unbroken over " + std::to_string(counter.samples()) + " samples");
    return true;
  }
  // The longest text, with a 20-digit sample number, takes 78 characters and fits.
  char first[96];
  std::snprintf(first, sizeof first, "the first at sample %llu (expected 0x%08x, got 0x%08x)",
                static_cast<unsigned long long>(counter.first_break_at()), counter.first_expected(),
                counter.first_found());
  say("error: counter pattern broken " + std::to_string(counter.breaks()) + " times, " + first +
      ": samples were lost");
  return false;
}

#if TAVIK_RX_SPECTRUM
void draw_spectrum(const spectrum_accumulator& spectrum, const std::string& path, std::uint64_t lo,
                   double rate) {
  spectrum_picture picture{lo, rate, spectrum.frames(), spectrum.levels_dbfs(), {}};
  // The peaks are taken from the levels already in the picture, so they must be filled in after it
  // is built and before it is written.
  picture.peaks = strongest_peaks(picture.levels_dbfs, rate, peaks_reported);
  write_spectrum_png(path, picture);
  say("spectrum: " + std::to_string(picture.frames) + " averages of " +
      std::to_string(spectrum.fft_size()) + " points, noise floor " +
      number(noise_floor_dbfs(picture.levels_dbfs), "%.1f") + " dBFS a bin, " + path);
  for (std::size_t i = 0; i < picture.peaks.size(); ++i) {
    const spectrum_peak& p = picture.peaks[i];
    // Offsets count from the LO: with the LO at 10000000 Hz, a peak at +25000 Hz is shown as
    // 10.025000 MHz.
    say("peak " + std::to_string(i + 1) + ": " +
        number((static_cast<double>(lo) + p.offset_hz) / 1e6, "%.6f") + " MHz, offset " +
        number(std::round(p.offset_hz), "%.0f") + " Hz, " + number(p.level_dbfs, "%.1f") + " dBFS");
  }
}
#endif

}  // namespace

exit_code run_capture(const options& o, const run_context& ctx) {
  receiver_session receiver;
  open_receiver(receiver, o, ctx);
  if (o.sample_rate_hz) receiver.select_sample_rate(*o.sample_rate_hz);
  if (o.rate_index) receiver.select_rate_index(*o.rate_index);
  if (o.attenuator_db) receiver.select_attenuator(*o.attenuator_db);
  if (o.gain_db) receiver.select_gain(*o.gain_db);
  const receiver_info& info = receiver.info();
  // Read only after the rate has been selected, because the sample count, the queue size, the
  // metadata and the reports all derive from it.
  const double rate = receiver.sample_rate_hz();

  capture_plan plan;
  // The frequency is taken without a test, so the caller must make sure that one was given.
  plan.lo_hz = *o.frequency_hz;
  plan.timeout_s = o.timeout_s;
  if (o.sample_count) plan.samples = *o.sample_count;
  // Comes second, so a duration replaces a sample count if both are set.
  if (o.duration_s) plan.samples = samples_for(*o.duration_s, rate);
  plan.queue_samples = queue_samples_for(o, rate);

  sigmf_description description{rate,
                                plan.lo_hz,
                                rfc3339_utc(std::time(nullptr)),
                                info.name + ", model " + info.model + " (" + model_note + ")",
                                o.description,
                                {},
                                o.correction_ppm};
  // Built once the receiver is open and its settings are applied, so a failure there creates no
  // output files. This also fills plan.consumers.
  capture_outputs out(o, ctx, description, receiver.order(), plan.consumers);
  report_settings(info, plan, rate, receiver.order());

  // The metadata follows the capture: the LO the receiver really tuned to,
  // and every gap as it opens and grows, so that it is right whenever the
  // program ends.
  plan.on_change = [&](const capture_state& state) {
    // The description's frequency is unsigned, so a negative tuned LO is stored as 0 rather than
    // wrapping to a huge number.
    description.frequency_hz =
        state.tuned_lo_hz < 0 ? 0 : static_cast<std::uint64_t>(state.tuned_lo_hz);
    description.gaps = state.gaps;
    // An empty string lets the capture go on, which is also the answer when there is no recording
    // to describe.
    return out.recording ? out.recording->write_meta(description) : std::string();
  };
  const capture_result result = capture(receiver, plan);
  const std::int64_t tuned = receiver.lo_hz();
  if (tuned != static_cast<std::int64_t>(plan.lo_hz))
    say("the receiver tuned to " + std::to_string(tuned) + " Hz instead of " +
        std::to_string(plan.lo_hz) + " Hz");
  const std::uint64_t lo = tuned < 0 ? 0 : static_cast<std::uint64_t>(tuned);

  // The data is finished before the metadata is written for it; each error
  // names its file.
  std::vector<std::string> write_errors;
  // An output that failed during the capture can report the same text again when it is finished;
  // the comparisons below keep each message from being printed twice.
  if (!result.error.empty()) write_errors.push_back(result.error);
  std::string data_error, meta_error;
  if (out.recording) {
    description.frequency_hz = lo;
    description.gaps = result.gaps;
    data_error = out.recording->finish_data();
    if (!data_error.empty() && data_error != result.error) write_errors.push_back(data_error);
    // Written even if finishing the data failed, so that the metadata still gets the final LO and
    // gaps.
    meta_error = out.recording->write_meta(description);
    if (!meta_error.empty() && meta_error != result.error) write_errors.push_back(meta_error);
  }
  // The raw file is finished here, as part of the condition. A reader that went away, as with a
  // pipe into a program that stops early, is not counted as a failure.
  const bool raw_failed = out.raw && !out.raw->finish() && !out.raw->closed_by_reader();
  if (raw_failed && out.raw->error() != result.error) write_errors.push_back(out.raw->error());

  // A file that failed holds less, or a piece of the samples more, than the
  // outputs took together: the summary counts what it holds.
  capture_result summary = result;
  if (!data_error.empty())
    summary.samples = out.recording->data().samples();
  else if (raw_failed)
    summary.samples = out.raw->samples();
  report_result(summary, rate);
  if (out.recording && data_error.empty() && meta_error.empty())
    say("wrote " + out.recording->data_path() + " and " + out.recording->meta_path());
  // raw_failed is also false when the reader closed the output, hence the separate look at the
  // error text.
  if (out.raw && !raw_failed && o.raw_path != "-" && out.raw->error().empty())
    say("wrote " + o.raw_path);

  // Later checks override earlier ones: lost samples give way to a broken counter, that to a stall
  // or stream fault, and a write error outranks them all. A signal alone leaves the code at ok.
  exit_code code = exit_code::ok;
  if (!result.gaps.empty()) {
    say("error: " + std::to_string(lost_samples(result.gaps)) + " samples lost in " +
        std::to_string(result.gaps.size()) + (result.gaps.size() == 1 ? " place" : " places") +
        ": the outputs could not keep up with the receiver");
    code = exit_code::samples_lost;
  }
  if (out.counter && !report_counter(*out.counter)) code = exit_code::counter_broken;
  if (result.stalled) {
    say("error: the receiver stopped delivering samples (none for " + number(o.timeout_s) + " s)");
    code = exit_code::failed;
  }
  if (result.stream_fault) {
    say("error: the receiver stopped: the plug-in closed it after a stream fault");
    code = exit_code::failed;
  }
  for (const std::string& e : write_errors) say("error: " + e);
  if (!write_errors.empty()) code = exit_code::output;
#if TAVIK_RX_SPECTRUM
  // Uses the LO the receiver really tuned to, so the peaks carry their true frequencies even if
  // that differs from the request.
  if (out.spectrum) draw_spectrum(*out.spectrum, o.spectrum_path, lo, rate);
#endif
  return code;
}

}  // namespace tavik_rx
