#include "tools/receiver_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tavik/api/receiver_profile.h"
#include "tools/failure.h"
#include "tools/plugin_folder.h"
#include "tools/process_streams.h"

namespace tavik_rx {

namespace {

// The exports tavik-rx calls; a plug-in without one of them cannot be driven.
constexpr const char* used_exports[] = {
    "SetCallback",   "InitHW",         "OpenHW",
    "StartHW64",     "StopHW",         "CloseHW",
    "GetHWLO64",     "ExtIoGetSrates", "ExtIoGetActualSrateIdx",
    "ExtIoSetSrate", "GetAttenuators", "GetActualAttIdx",
    "SetAttenuator", "ExtIoGetMGCs",   "ExtIoGetActualMgcIdx",
    "ExtIoSetMGC",
};

// ExtIO lists end at the first index the plug-in refuses; this bounds a
// plug-in that never refuses.
constexpr int max_list_entries = 256;
constexpr std::size_t host_text_bytes = 16;     // the name and model buffers of InitHW
constexpr std::int32_t correction_setting = 5;  // the Tavik plug-in's ppm correction
constexpr std::int32_t serial_setting = 6;      // and the serial of the receiver it opens
constexpr std::size_t setting_text_bytes = 1024;

constexpr double rate_tolerance_hz = 1.0;  // 39.0625k matches the list's 39062
constexpr double level_tolerance_db = 0.05;

std::string text_of(const char (&buffer)[host_text_bytes + 1]) { return std::string(buffer); }

std::string format_number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

template <typename T>
std::string joined(const std::vector<T>& values) {
  std::string out;
  for (const T& v : values) out += (out.empty() ? "" : " ") + format_number(static_cast<double>(v));
  return out;
}

template <typename T>
int index_of(const std::vector<T>& values, double wanted, double tolerance) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (std::fabs(static_cast<double>(values[i]) - wanted) < tolerance) return static_cast<int>(i);
  return -1;
}

// An ExtIO list, from index 0 up to the first one `get` refuses.
template <typename T, typename Get>
void read_list(Get get, std::vector<T>& out) {
  out.clear();
  for (int i = 0; i < max_list_entries; ++i) {
    T value = 0;
    if (get(i, &value) != 0) break;
    out.push_back(value);
  }
}

[[noreturn]] void refuse(const char* what, double value, const char* unit,
                         const std::string& offered) {
  throw tool_failure(exit_code::usage, std::string(what) + " " + format_number(value) + " " + unit +
                                           " is not one the receiver offers: " + offered + " " +
                                           unit);
}

}  // namespace

// The first fault tavik-rx sees in the Tavik plug-in's folder, or "".
std::string receiver_session::folder_problem() const {
  if (companions_.empty()) return {};
  const std::filesystem::path folder = path_of(plugin_path_).parent_path();
  const std::string problem =
      first_folder_problem(folder, companions_, program_bits, companions_required);
  return problem.empty() ? d3xx_dll_problem(folder) : problem;
}

void receiver_session::check_folder() const {
  if (const std::string problem = folder_problem(); !problem.empty())
    throw tool_failure(exit_code::plugin, "the ExtIO plug-in " + plugin_path_ +
                                              " cannot load the libraries it needs: " + problem +
                                              "; " + companions_rule());
}

receiver_session::~receiver_session() { close(); }

void receiver_session::load(const std::string& plugin_path, bool library_lines_shown) {
  std::string error;
  plugin_path_ = plugin_path;
  companions_ = plugin_companions(plugin_path);
  if (!host::load(plugin_path.c_str(), plugin_, &error)) {
    // What tavik-rx sees in the folder says more than the system's number.
    if (const std::string problem = folder_problem(); !problem.empty())
      error = "cannot load " + plugin_path + ": " + problem;
    if (!companions_.empty()) error += "; " + companions_rule();
    throw tool_failure(exit_code::plugin, "cannot load the ExtIO plug-in: " + error);
  }
  std::string lacking;  // the used exports the plug-in lacks, comma-separated
  for (const char* name : used_exports)
    if (std::find(plugin_.missing.begin(), plugin_.missing.end(), name) != plugin_.missing.end())
      lacking += (lacking.empty() ? "" : ", ") + std::string(name);
  if (!lacking.empty()) {
    host::unload(plugin_);
    throw tool_failure(exit_code::plugin,
                       plugin_path + " is not a usable ExtIO plug-in: it lacks " + lacking);
  }
  // Before InitHW, where the library prints its first lines.
  library_ = std::make_unique<device_library>(plugin_path);
  library_->show_lines(library_lines_shown);
}

namespace {

// Whether the plug-in has the correction setting (a plug-in without it
// ignores it), with its value text.
bool read_correction_setting(const host::extio_exports& fn, char (&value)[setting_text_bytes]) {
  char description[setting_text_bytes] = {};
  return fn.ExtIoSetSetting != nullptr && fn.ExtIoGetSetting != nullptr &&
         fn.ExtIoGetSetting(correction_setting, description, value) == 0 &&
         std::string_view(description) == plugin_correction_setting;
}

}  // namespace

// What a user can do when the plug-in opens nothing: FTDI's D3XX library is
// the usual reason, and the device library can tell whether it is there.
std::string receiver_session::no_receiver_text() const {
  const std::string found = "no receiver: the plug-in found no Tavik receiver";
  tavik_d3xx_status d3xx{};
  if (library_ != nullptr && library_->get_d3xx_status != nullptr &&
      library_->get_d3xx_status(&d3xx) && d3xx.usable == 0)
    return found + ": " + d3xx_unusable_text(d3xx);
#if defined(_WIN32)
  return found + " (is it plugged in, and is FTDI's D3XX driver installed?)";
#else
  return found + " (is it plugged in, and may this user open it? See the udev rule)";
#endif
}

void receiver_session::open(std::optional<double> correction_ppm, const std::string& serial) {
  recorder_.install(plugin_);
  if (correction_ppm)
    hand_over_correction(*correction_ppm);
  else
    restore_no_correction();
  if (!serial.empty()) hand_over_serial(serial);
  char name[host_text_bytes + 1] = {};
  char model[host_text_bytes + 1] = {};
  std::int32_t hw_type = -1;
  initialised_ = true;
  plugin_.fn.InitHW(name, model, &hw_type);
  if (!plugin_.fn.OpenHW()) throw tool_failure(exit_code::no_receiver, no_receiver_text());
  info_.name = text_of(name);
  info_.model = text_of(model);
  info_.hw_type = hw_type;
  read_lists();
}

// Written as the plug-in reads it, and read back: a plug-in without the
// setting, or one that refused the value, would tune uncorrected.
void receiver_session::hand_over_correction(double ppm) {
  const host::extio_exports& fn = plugin_.fn;
  const auto centi = static_cast<std::int32_t>(std::lround(ppm * 100));
  char text[32];
  tavik::centi_ppm_text(text, sizeof text, centi);
  char value[setting_text_bytes] = {};
  if (fn.ExtIoSetSetting != nullptr && fn.ExtIoGetSetting != nullptr)
    fn.ExtIoSetSetting(correction_setting, text);
  const bool taken =
      read_correction_setting(fn, value) && std::lround(std::strtod(value, nullptr) * 100) == centi;
  if (!taken)
    throw tool_failure(exit_code::plugin, plugin_path_ +
                                              " does not take a frequency correction of " + text +
                                              " ppm (ExtIO setting 5)");
}

// As a host restores the receiver it saved, and read back: a plug-in that
// ignored it would open another receiver.
void receiver_session::hand_over_serial(const std::string& serial) {
  const host::extio_exports& fn = plugin_.fn;
  char description[setting_text_bytes] = {};
  char value[setting_text_bytes] = {};
  if (fn.ExtIoSetSetting != nullptr && fn.ExtIoGetSetting != nullptr)
    fn.ExtIoSetSetting(serial_setting, serial.c_str());
  const bool taken = fn.ExtIoGetSetting != nullptr &&
                     fn.ExtIoGetSetting(serial_setting, description, value) == 0 &&
                     std::string_view(description) == "receiver serial" && serial == value;
  if (!taken)
    throw tool_failure(exit_code::plugin, plugin_path_ +
                                              " does not take the receiver's serial number " +
                                              serial + " (ExtIO setting 6)");
}

// The options are the whole of a run: a restored setting keeps out what the
// plug-in saved for hosts that restore none (it applies its file only then).
void receiver_session::restore_no_correction() {
  const host::extio_exports& fn = plugin_.fn;
  char value[setting_text_bytes] = {};
  if (read_correction_setting(fn, value)) fn.ExtIoSetSetting(correction_setting, "0");
}

void receiver_session::read_lists() {
  const host::extio_exports& fn = plugin_.fn;
  read_list(fn.ExtIoGetSrates, info_.sample_rates);
  read_list(fn.GetAttenuators, info_.attenuators);
  read_list(fn.ExtIoGetMGCs, info_.gains);
  info_.rate_index = fn.ExtIoGetActualSrateIdx();
  info_.attenuator_index = fn.GetActualAttIdx();
  info_.gain_index = fn.ExtIoGetActualMgcIdx();
}

void receiver_session::select_sample_rate(double hz) {
  int index = index_of(info_.sample_rates, hz, rate_tolerance_hz);
  if (index < 0) refuse("sample rate", hz, "S/s", joined(info_.sample_rates));
  select_rate_index(index);
}

void receiver_session::select_rate_index(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= info_.sample_rates.size())
    throw tool_failure(exit_code::usage, "sample-rate index " + std::to_string(index) +
                                             " is not in the receiver's list (0 to " +
                                             std::to_string(info_.sample_rates.size() - 1) + ")");
  if (plugin_.fn.ExtIoSetSrate(index) != 0)
    throw tool_failure(exit_code::usage,
                       "the plug-in refused sample-rate index " + std::to_string(index));
  info_.rate_index = plugin_.fn.ExtIoGetActualSrateIdx();
}

void receiver_session::select_attenuator(double db) {
  int index = index_of(info_.attenuators, db, level_tolerance_db);
  if (index < 0) refuse("attenuator", db, "dB", joined(info_.attenuators));
  if (plugin_.fn.SetAttenuator(index) != 0)
    throw tool_failure(exit_code::usage,
                       "the plug-in refused attenuator " + format_number(db) + " dB");
  info_.attenuator_index = plugin_.fn.GetActualAttIdx();
}

void receiver_session::select_gain(double db) {
  int index = index_of(info_.gains, db, level_tolerance_db);
  if (index < 0) refuse("gain", db, "dB", joined(info_.gains));
  if (plugin_.fn.ExtIoSetMGC(index) != 0)
    throw tool_failure(exit_code::usage, "the plug-in refused gain " + format_number(db) + " dB");
  info_.gain_index = plugin_.fn.ExtIoGetActualMgcIdx();
}

std::int64_t receiver_session::start(std::uint64_t lo_hz) {
  if (info_.hw_type != EXTIO_HW_INT16)
    throw tool_failure(exit_code::plugin, "the plug-in reports hardware type " +
                                              std::to_string(info_.hw_type) +
                                              "; tavik-rx records complex int16 (type 3) only");
  std::int64_t block = plugin_.fn.StartHW64(static_cast<std::int64_t>(lo_hz));
  if (block <= 0)
    throw tool_failure(exit_code::no_receiver,
                       "no receiver: the plug-in could not start the stream");
  streaming_ = true;
  return block;
}

void receiver_session::stop() {
  if (streaming_) plugin_.fn.StopHW();
  streaming_ = false;
}

std::int64_t receiver_session::lo_hz() const { return plugin_.fn.GetHWLO64(); }

// Every rate of the ladder is the base rate over a whole divisor; a listed
// rate that is not (another plug-in's) is taken as it is.
double receiver_session::sample_rate_hz() const {
  const double listed = info_.sample_rates.at(static_cast<std::size_t>(info_.rate_index));
  if (listed <= 0) return listed;
  constexpr double base = tavik::base_sample_rate_hz;
  const double divisor = std::round(base / listed);
  if (divisor < 1 || std::fabs(base / divisor - listed) >= rate_tolerance_hz) return listed;
  return base / divisor;
}

bool receiver_session::stream_fault() const {
  const std::vector<std::int32_t> codes = recorder_.status_codes();
  return std::find(codes.begin(), codes.end(), EXTIO_STATUS_STOP_REQUESTED) != codes.end();
}

void receiver_session::close() {
  if (plugin_.library == nullptr) return;
  stop();
  if (initialised_) plugin_.fn.CloseHW();
  initialised_ = false;
  recorder_.detach();
  // The plug-in stays loaded until the process ends: the D3XX library
  // behind it (and its emulation) may keep state for the life of the
  // process, which unloading it would only leak.
  plugin_ = host::plugin{};
}

}  // namespace tavik_rx
