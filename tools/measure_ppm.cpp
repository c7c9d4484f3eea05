// --measure-ppm: the receiver's reference error, from a carrier whose true
// frequency the user knows. A first look at a rate wide enough for every
// correction a front end takes finds the carrier; a few seconds at the
// lowest rate, the carrier set off DC and its mirror, measure it.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "tavik/api/receiver_profile.h"
#include "tools/capture.h"
#include "tools/carrier_measure.h"
#include "tools/commands.h"
#include "tools/receiver_session.h"

namespace tavik_rx {

namespace {

// The first look covers the carrier's frequency plus or minus the largest
// correction, set at a quarter of the rate above the LO: clear of DC and of
// its mirror, and inside the part of the band the receiver's filter keeps.
constexpr double search_centre = 0.25;  // of the rate, above the LO
constexpr double search_reach = 0.15;   // of the rate, either side of the centre
// Its spectrum: bins of about this width, averaged over this many frames.
constexpr double search_bin_hz = 100;
constexpr std::size_t min_search_fft = 4096, max_search_fft = 262'144;
constexpr std::size_t search_frames = 8;
// The measure: the carrier an eighth of the lowest rate above the LO, for
// this long.
constexpr double measure_centre = 0.125;
constexpr double measure_seconds = 2.0;
// What each run drops at its start, while the receiver settles on the new
// LO and rate.
constexpr double settle_seconds = 0.1;
// The measure must stand within this of its value (one standard error),
// to give it to the hundredth.
constexpr double measure_error_ppm = 0.005;

// Keeps the samples of a run after the first `skip`.
class sample_collector : public sample_consumer {
public:
  explicit sample_collector(std::uint64_t skip) : skip_(skip) {}
  bool take(const std::uint8_t* samples, std::size_t count) noexcept override {
    const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, count));
    skip_ -= dropped;
    try {
      append_samples(samples + dropped * bytes_per_sample, count - dropped, samples_);
    } catch (...) {
      return false;
    }
    return true;
  }
  std::string error() const override { return "out of memory for the samples"; }
  const std::vector<complex_sample>& samples() const { return samples_; }

private:
  std::uint64_t skip_;
  std::vector<complex_sample> samples_;
};

std::string mhz(double hz) { return number(hz / 1e6, "%.6f") + " MHz"; }

// `count` samples at the receiver's current rate with the LO at lo_hz, after
// it settled; tuned_hz is set to the LO the plug-in tuned to.
std::vector<complex_sample> take_run(receiver_session& receiver, const options& o,
                                     std::uint64_t lo_hz, std::uint64_t count,
                                     std::int64_t& tuned_hz) {
  const double rate = receiver.sample_rate_hz();
  const auto skip = static_cast<std::uint64_t>(std::ceil(settle_seconds * rate));
  sample_collector collector(skip);
  capture_plan plan;
  plan.lo_hz = lo_hz;
  plan.samples = skip + count;
  plan.progress = false;
  plan.timeout_s = o.timeout_s;
  plan.queue_samples = queue_samples_for(o, rate);
  plan.consumers.push_back(&collector);
  const capture_result result = capture(receiver, plan);
  tuned_hz = receiver.lo_hz();
  if (result.signal != 0)
    throw tool_failure(exit_code::failed, "interrupted before the measure was done");
  if (result.stream_fault)
    throw tool_failure(exit_code::failed,
                       "the receiver stopped: the plug-in closed it after a stream fault");
  if (result.stalled)
    throw tool_failure(exit_code::failed, "the receiver stopped delivering samples (none for " +
                                              number(o.timeout_s) + " s)");
  if (!result.error.empty()) throw tool_failure(exit_code::failed, result.error);
  if (!result.gaps.empty())
    throw tool_failure(exit_code::samples_lost,
                       "samples were lost: tavik-rx could not keep up, and the measure needs "
                       "every sample");
  return collector.samples();
}

// The smallest of the receiver's rates whose first look reaches `reach_hz`
// either side of the carrier, or the largest; selected.
void select_search_rate(receiver_session& receiver, double reach_hz) {
  const std::vector<double>& rates = receiver.info().sample_rates;
  std::size_t pick = 0;
  for (std::size_t i = 1; i < rates.size(); ++i) {
    const bool reaches = rates[i] * search_reach >= reach_hz;
    const bool picked_reaches = rates[pick] * search_reach >= reach_hz;
    if (reaches ? !picked_reaches || rates[i] < rates[pick]
                : !picked_reaches && rates[i] > rates[pick])
      pick = i;
  }
  receiver.select_rate_index(static_cast<int>(pick));
}

void select_lowest_rate(receiver_session& receiver) {
  const std::vector<double>& rates = receiver.info().sample_rates;
  receiver.select_rate_index(
      static_cast<int>(std::min_element(rates.begin(), rates.end()) - rates.begin()));
}

std::uint64_t lo_for(double hz) {
  return static_cast<std::uint64_t>(std::llround(std::max(hz, 0.0)));
}

std::string carrier_text(double hz, double above_noise_db) {
  return mhz(hz) + " (" + number(above_noise_db, "%.0f") + " dB above the noise)";
}

}  // namespace

exit_code run_measure_ppm(const options& o, const run_context& ctx) {
  const double carrier_hz = *o.measure_ppm_hz;
  const double reach_hz = carrier_hz * tavik::max_correction_ppm * 1e-6;
  const std::string near = " within " + number(tavik::max_correction_ppm) + " ppm of " +
                           mhz(carrier_hz) + " (" + mhz(carrier_hz - reach_hz) + " to " +
                           mhz(carrier_hz + reach_hz) + ")";
  receiver_session receiver;
  open_receiver(receiver, o, ctx);  // with no correction, whatever a host saved
  if (o.attenuator_db) receiver.select_attenuator(*o.attenuator_db);
  if (o.gain_db) receiver.select_gain(*o.gain_db);

  // The first look.
  select_search_rate(receiver, reach_hz);
  const double search_rate = receiver.sample_rate_hz();
  const double centre_hz = search_rate * search_centre;
  const std::uint64_t search_lo = lo_for(carrier_hz - centre_hz);
  const double top_hz = static_cast<double>(tavik::frequency_range.max);
  if (carrier_hz - centre_hz - reach_hz < static_cast<double>(tavik::frequency_range.min) ||
      carrier_hz + reach_hz > top_hz)
    throw tool_failure(exit_code::usage, "--measure-ppm " + mhz(carrier_hz) +
                                             ": the carrier must lie within the receiver's range, "
                                             "up to " +
                                             mhz(top_hz - reach_hz));
  const std::size_t fft_size =
      std::clamp(std::bit_ceil(static_cast<std::size_t>(search_rate / search_bin_hz)),
                 min_search_fft, max_search_fft);
  say("looking for the carrier" + near + ": LO " + mhz(static_cast<double>(search_lo)) + ", " +
      number(search_rate) + " S/s");
  std::int64_t tuned = 0;
  const std::vector<complex_sample> look =
      take_run(receiver, o, search_lo, fft_size * search_frames, tuned);
  const double look_lo = static_cast<double>(tuned);
  const double look_centre = carrier_hz - look_lo;
  const std::vector<found_carrier> found =
      find_carriers(look, search_rate, fft_size, look_centre - reach_hz, look_centre + reach_hz);
  if (found.empty())
    throw tool_failure(exit_code::no_carrier,
                       "no carrier" + near + ": nothing there stands " + number(carrier_detect_db) +
                           " dB above the noise (is the signal on, and its frequency right?)");
  if (found.size() > 1) {
    std::string list;
    for (std::size_t i = 0; i < found.size(); ++i)
      list += std::string(i == 0                  ? ""
                          : i + 1 == found.size() ? " and "
                                                  : ", ") +
              carrier_text(look_lo + found[i].offset_hz, found[i].above_noise_db);
    throw tool_failure(exit_code::no_carrier, std::to_string(found.size()) + " carriers" + near +
                                                  ": at " + list +
                                                  "; measure against a carrier that stands alone");
  }
  const found_carrier& carrier = found.front();
  if (carrier.above_noise_db < carrier_measure_db)
    throw tool_failure(exit_code::no_carrier,
                       "the carrier at " +
                           carrier_text(look_lo + carrier.offset_hz, carrier.above_noise_db) +
                           " is too weak to measure: it needs " + number(carrier_measure_db) +
                           " dB; raise the gain (-a, -g) or bring the signal closer");

  // The measure.
  select_lowest_rate(receiver);
  const double rate = receiver.sample_rate_hz();
  const double seen_hz = look_lo + carrier.offset_hz;
  const std::uint64_t lo = lo_for(seen_hz - rate * measure_centre);
  say("measuring the carrier at " + mhz(seen_hz) + " for " + number(measure_seconds) + " s: LO " +
      mhz(static_cast<double>(lo)) + ", " + number(rate) + " S/s");
  const std::vector<complex_sample> run = take_run(
      receiver, o, lo, static_cast<std::uint64_t>(std::llround(measure_seconds * rate)), tuned);
  const double lo_hz = static_cast<double>(tuned);
  // The first look knew the carrier to within a few of its bins.
  const double search_hz = 3 * search_rate / static_cast<double>(fft_size) + 1;
  const carrier_frequency measured = measure_carrier(run, rate, seen_hz - lo_hz, search_hz);
  const double ppm = correction_ppm(carrier_hz, lo_hz, measured.offset_hz);
  const double error_ppm = measured.standard_error_hz / carrier_hz * 1e6;
  if (!(error_ppm <= measure_error_ppm))
    throw tool_failure(exit_code::no_carrier,
                       "the carrier at " + mhz(lo_hz + measured.offset_hz) +
                           " is too weak or too unsteady to measure to 0.01 ppm: it strays by " +
                           number(error_ppm, "%.3f") +
                           " ppm over the run; raise the gain (-a, -g) or bring the signal closer");
  const auto centi = static_cast<std::int32_t>(std::llround(ppm * 100));
  if (std::abs(centi) > tavik::max_correction_centi_ppm)
    throw tool_failure(exit_code::no_carrier,
                       "the carrier lies " + number(ppm, "%.2f") + " ppm off, beyond the " +
                           number(tavik::max_correction_ppm) + " ppm a correction may be");

  char text[32];
  tavik::centi_ppm_text(text, sizeof text, centi);
  const double seen = lo_hz + measured.offset_hz;
  std::FILE* out = ctx.standard_output;
  std::fprintf(out, "carrier:    %s, seen at %s (%s Hz), %s dB above the noise\n",
               mhz(carrier_hz).c_str(), mhz(seen).c_str(),
               number(seen - carrier_hz, "%+.1f").c_str(),
               number(carrier.above_noise_db, "%.0f").c_str());
  std::fprintf(out, "correction: %s ppm (measured %s +- %s ppm over %s s%s)\n", text,
               number(ppm, "%.4f").c_str(), number(error_ppm, "%.4f").c_str(),
               number(measure_seconds).c_str(),
               centi > 0   ? ": the reference runs fast"
               : centi < 0 ? ": the reference runs slow"
                           : "");
  std::fprintf(out, "apply it:\n");
  std::fprintf(out, "  tavik-rx:   tavik-rx -p %s ...\n", text);
  std::fprintf(out,
               "  SoapySDR:   the device argument ppm=%s (driver=tavik,ppm=%s), or\n"
               "              setFrequencyCorrection(SOAPY_SDR_RX, 0, %s)\n",
               text, text, text);
  std::fprintf(out,
               "  ExtIO host: %s in the plug-in's window (Windows), or its setting \"%s\" = %s\n",
               "\"Correction (ppm)\"", plugin_correction_setting, text);
  if (std::fflush(out) != 0 || std::ferror(out) != 0)
    throw tool_failure(exit_code::output,
                       std::string("writing standard output failed: ") + error_text(errno));
  return exit_code::ok;
}

}  // namespace tavik_rx
