// The receiver as tavik-rx reaches it: through the ExtIO plug-in's exports,
// loaded by path with host/, in the order an SDR host program calls them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/extio_host.h"
#include "tools/device_library.h"

namespace tavik_rx {

// The Tavik plug-in's frequency correction setting, by the name it gives it.
inline constexpr char plugin_correction_setting[] = "ppm correction";

// What InitHW and the list exports report.
struct receiver_info {
  std::string name;
  // InitHW's model field. The Tavik plug-in fills it with the receiver's
  // serial number cut to the field's 15 characters, so it is not the serial.
  std::string model;
  std::int32_t hw_type = -1;
  std::vector<double> sample_rates;  // Hz, by list index, as the plug-in lists them
  std::vector<float> attenuators;    // dB
  std::vector<float> gains;          // dB
  int rate_index = -1;               // the current selections
  int attenuator_index = -1;
  int gain_index = -1;
};

// Owns the loaded plug-in and the open receiver. Every failure is a
// tool_failure with its exit code. The destructor stops and closes the
// receiver, as a host must before it lets go of the plug-in.
class receiver_session {
public:
  receiver_session() = default;
  ~receiver_session();
  receiver_session(const receiver_session&) = delete;
  receiver_session& operator=(const receiver_session&) = delete;

  // Loads the plug-in and the device library beside it, whose console lines
  // go to standard error when shown, else nowhere.
  void load(const std::string& plugin_path, bool library_lines_shown = true);
  // SetCallback, InitHW and OpenHW, then reads the lists. A frequency
  // correction and the receiver's serial number ("": the first free one)
  // are handed to the plug-in first, as hosts restore their settings before
  // InitHW (tool_failure(plugin) if it does not take them).
  void open(std::optional<double> correction_ppm = std::nullopt, const std::string& serial = {});
  // Throws tool_failure(plugin) naming the first file in the Tavik plug-in's
  // folder that is missing or of the wrong width, if tavik-rx sees one
  // (Windows: see plugin_folder.h); returns otherwise.
  void check_folder() const;
  const receiver_info& info() const { return info_; }
  // The device library beneath the plug-in; null before load.
  const device_library* library() const { return library_.get(); }

  // Selections by value; a value the receiver does not offer is refused
  // (exit code usage) with the list of those it does.
  void select_sample_rate(double hz);
  void select_rate_index(int index);
  void select_attenuator(double db);
  void select_gain(double db);

  // StartHW64; returns the samples per block. Blocks go to the recorder's sink.
  std::int64_t start(std::uint64_t lo_hz);
  void stop();
  std::int64_t lo_hz() const;  // the LO the plug-in tuned to
  // The rate the receiver runs at: the base rate over its whole divisor,
  // where the plug-in's list gives whole hertz (39062 for 39062.5).
  double sample_rate_hz() const;
  // How the plug-in lays out each sample, as it said when it opened.
  host::sample_order order() const { return recorder_.order(); }
  // True once the plug-in has closed the receiver after a stream fault
  // (its status call 108): no more samples come.
  bool stream_fault() const;

  host::recorder& recorder() { return recorder_; }

private:
  void read_lists();
  void restore_no_correction();
  void hand_over_correction(double ppm);
  void hand_over_serial(const std::string& serial);
  std::string no_receiver_text() const;
  void close();
  std::string folder_problem() const;

  host::plugin plugin_;
  std::unique_ptr<device_library> library_;
  std::string plugin_path_;
  std::vector<std::string> companions_;  // the files that must sit beside it (Windows)
  host::recorder recorder_;
  receiver_info info_;
  bool initialised_ = false;
  bool streaming_ = false;
};

}  // namespace tavik_rx
