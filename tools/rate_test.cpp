/*
 * Streams the receiver at one or all of its sample rates in turn and decides for each whether the
 * samples all came. A pass selects a rate, runs a capture, packs the outcome into a rate_run and
 * hands it to judge, whose verdict feeds both the printed line and the closing summary. Shortfall
 * against the clock and jumps in the counter are two separate measures of loss, while samples
 * tavik-rx dropped itself get their own verdict line and exit code.
 */
#include "tools/rate_test.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tools/capture.h"
#include "tools/commands.h"
#include "tools/counter_check.h"
#include "tools/receiver_session.h"

namespace tavik_rx {

rate_verdict judge(const rate_run& run) {
  rate_verdict v;
  v.due = run.rate_hz * run.seconds;
  // Compared as a double before the cast, because a run can deliver more than was due: 80000000
  // due less 12590000 delivered is 67410000, while 80004096 delivered gives a negative number and
  // so 0.
  const double missing = std::round(v.due - static_cast<double>(run.delivered));
  v.short_by = missing > 0 ? static_cast<std::uint64_t>(missing) : 0;
  // tavik-rx's own drops make the counter jump too; they are not the receiver's.
  if (run.counter_skipped && *run.counter_skipped > run.dropped)
    v.counter_lost = *run.counter_skipped - run.dropped;
  // short_by keeps its full figure for the report even when the allowance forgives it; a shortfall
  // equal to the allowance still passes. Counter loss has no such allowance.
  const bool short_in_time = static_cast<double>(v.short_by) > run.rate_hz * rate_edge_allowance_s;
  v.whole = !short_in_time && v.counter_lost == 0;
  // The larger of the two, not their sum, since the same missing samples can show up in both: 5000
  // short beyond the allowance and 4800 by the counter make 5000 lost.
  v.lost = std::max(short_in_time ? v.short_by : 0, v.counter_lost);
  return v;
}

namespace {

constexpr std::size_t rate_column = 10;  // the rates line up: "  40000000", "   39062.5"

std::string percent(std::uint64_t part, double whole) {
  return number(whole > 0 ? 100.0 * static_cast<double>(part) / whole : 0, "%.2f") + " %";
}

// "  40000000 S/s: 12590000 samples in 2.000 s of 80000000 due: 67410000 short (84.26 %)"
std::string run_line(const rate_run& run, const rate_verdict& v) {
  std::string rate = number(run.rate_hz);
  // The size test keeps the unsigned subtraction from wrapping; "39062.5" has 7 characters and
  // gets 3 spaces.
  rate.insert(0, rate.size() < rate_column ? rate_column - rate.size() : 0, ' ');
  std::string line = rate + " S/s: " + std::to_string(run.delivered) + " samples in " +
                     number(run.seconds, "%.3f") + " s of " + number(v.due, "%.0f") + " due: ";
  line += v.short_by == 0
              ? std::string("none short")
              : std::to_string(v.short_by) + " short (" + percent(v.short_by, v.due) + ")";
  if (run.counter_skipped) line += ", the counter skipped " + std::to_string(*run.counter_skipped);
  if (run.dropped > 0) line += ", " + std::to_string(run.dropped) + " dropped by tavik-rx itself";
  return line + (v.whole ? ": whole" : ": LOST " + std::to_string(v.lost));
}

// The ladder's entries to stream: the one -s or --rate-index names, or all.
std::vector<int> rates_to_test(const options& o, receiver_session& receiver) {
  if (o.sample_rate_hz) receiver.select_sample_rate(*o.sample_rate_hz);
  if (o.rate_index) receiver.select_rate_index(*o.rate_index);
  // Reading the index back turns a rate given in S/s into its place in the ladder, so the caller
  // loops over indices either way.
  if (o.sample_rate_hz || o.rate_index) return {receiver.info().rate_index};
  std::vector<int> all(receiver.info().sample_rates.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  return all;
}

}  // namespace

exit_code run_rate_test(const options& o, const run_context& ctx) {
  receiver_session receiver;
  receiver.load(plugin_path(o, ctx));
  receiver.open(o.correction_ppm);
  const std::vector<int> indices = rates_to_test(o, receiver);
  if (o.attenuator_db) receiver.select_attenuator(*o.attenuator_db);
  if (o.gain_db) receiver.select_gain(*o.gain_db);
  const double seconds = *o.test_rates_s;
  const std::uint64_t lo = o.frequency_hz.value_or(default_rate_test_lo_hz);

  std::FILE* out = ctx.standard_output;
  std::fprintf(out,
               "rate test: %s, LO %s MHz, %zu %s for %s s each after %s s to settle; a run up "
               "to %s ms of samples short is whole\n",
               receiver.info().name.c_str(), number(static_cast<double>(lo) / 1e6, "%.6f").c_str(),
               indices.size(), indices.size() == 1 ? "rate" : "rates", number(seconds).c_str(),
               number(rate_settle_s).c_str(), number(rate_edge_allowance_s * 1e3, "%.0f").c_str());
  std::fflush(out);

  std::vector<std::string> lost;     // "40000000 S/s 84.26 %" for each rate that lost
  std::vector<std::string> dropped;  // "40000000 S/s 4096" where tavik-rx dropped
  std::size_t tested = 0;
  exit_code code = exit_code::ok;
  for (int index : indices) {
    receiver.select_rate_index(index);
    const double rate = receiver.sample_rate_hz();
    say("streaming " + number(rate) + " S/s for " + number(seconds) + " s");
    // A fresh counter for each rate, so no jump carries over from the run before. It is declared
    // ahead of the plan, which is handed a bare pointer to it.
    std::unique_ptr<counter_check> counter;
    capture_plan plan;
    plan.lo_hz = lo;
    plan.timeout_s = o.timeout_s;
    plan.settle_seconds = rate_settle_s;
    plan.stream_seconds = seconds;
    plan.progress = false;
    plan.queue_samples = queue_samples_for(o, rate);
    if (o.check_counter) {
      counter = std::make_unique<counter_check>(receiver.order(), true);
      plan.consumers.push_back(counter.get());
    }
    const capture_result result = capture(receiver, plan);
    if (result.stalled) {
      say("error: the receiver stopped delivering samples at " + number(rate) + " S/s (none for " +
          number(o.timeout_s) + " s)");
      code = exit_code::failed;
      break;
    }
    if (result.stream_fault) {
      say("error: the receiver stopped at " + number(rate) +
          " S/s: the plug-in closed it after a stream fault");
      code = exit_code::failed;
      break;
    }
    if (result.delivered == 0) break;  // a signal came before a second block
    ++tested;
    // The measured delivery time, not the requested one, sets what is due. Without a counter check
    // counter_skipped stays empty and judge goes by the shortfall alone.
    rate_run run{rate, result.delivered, result.delivery_seconds, result.dropped, {}};
    if (counter) run.counter_skipped = counter->skipped_after(result.measure_from);
    const rate_verdict v = judge(run);
    std::fprintf(out, "%s\n", run_line(run, v).c_str());
    std::fflush(out);
    if (!v.whole) lost.push_back(number(rate) + " S/s " + percent(v.lost, v.due));
    if (run.dropped > 0) dropped.push_back(number(rate) + " S/s " + std::to_string(run.dropped));
    // Tested after the verdict, so a run cut by a signal is still reported for the time it lasted.
    if (result.signal != 0) break;
  }
  if (tested < indices.size() && code == exit_code::ok)
    say("interrupted: " + std::to_string(tested) + " of " + std::to_string(indices.size()) +
        " rates tested");

  std::string of_rates = std::to_string(tested) + (tested == 1 ? " rate" : " rates");
  if (tested < indices.size()) of_rates += " of " + std::to_string(indices.size()) + " tested";
  auto joined = [](const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
  };
  if (code == exit_code::failed)
    std::fprintf(out, "verdict: incomplete: the stream ended early\n");
  else if (lost.empty())
    std::fprintf(out, "verdict: every rate whole (%s)\n", of_rates.c_str());
  else
    std::fprintf(out, "verdict: %zu of %s lost samples before tavik-rx: %s\n", lost.size(),
                 of_rates.c_str(), joined(lost).c_str());
  if (!dropped.empty())
    std::fprintf(out,
                 "verdict: tavik-rx itself dropped samples (it could not keep up, not the "
                 "receiver): %s\n",
                 joined(dropped).c_str());
  // The fprintf results above go unchecked because the stream's error flag keeps an earlier
  // failure until here.
  if (std::fflush(out) != 0 || std::ferror(out) != 0)
    throw tool_failure(exit_code::output,
                       std::string("writing standard output failed: ") + error_text(errno));
  // A stream that ended early keeps its failed code; next comes loss before tavik-rx, and its own
  // drops decide the code only when no tested rate lost samples.
  if (code == exit_code::ok && !lost.empty()) code = exit_code::rate_short;
  if (code == exit_code::ok && !dropped.empty()) code = exit_code::samples_lost;
  return code;
}

}  // namespace tavik_rx
