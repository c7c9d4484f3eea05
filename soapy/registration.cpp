// Registration of the "tavik" driver: find lists the receiver with its label
// and serial number, make opens it through tavik_init and sdr_api open.
#include <SoapySDR/Logger.hpp>
#include <SoapySDR/Modules.hpp>
#include <SoapySDR/Registry.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "soapy/receiver_device.h"
#include "tavik/api/receiver_profile.h"

namespace tavik_soapy {

namespace {

struct identity {
  std::string name;
  std::string serial;
  std::string bridge;  // the bridge's serial text; "" when not known
};

// Every find and make runs with this held, so that no two of them open a
// device at once, so that the library's receiver choice is theirs while they
// open, and so that the list of open receivers stays true.
std::mutex open_lock;
std::vector<identity> open_receivers;  // guarded by open_lock

std::string bridge_serial(const tavik_bridge& bridge) { return text_field(bridge.bridge_serial); }

// The attached bridges in D3XX's order; the library opens each free receiver
// briefly to tell its serial number.
std::vector<tavik_bridge> attached_bridges() {
  // One call for the usual few; a second only when more are attached.
  std::vector<tavik_bridge> bridges(8);
  std::uint32_t count =
      tavik_list_bridges(bridges.data(), static_cast<std::uint32_t>(bridges.size()));
  if (count > bridges.size()) {
    bridges.resize(count);
    count = tavik_list_bridges(bridges.data(), count);
  }
  bridges.resize(std::min<std::size_t>(count, bridges.size()));
  return bridges;
}

SoapySDR::Kwargs describe(const identity& receiver) {
  SoapySDR::Kwargs out;
  out["driver"] = driver_key;
  out["label"] = "Tavik " + receiver.name + " :: " + receiver.serial;
  out["serial"] = receiver.serial;
  out["name"] = receiver.name;
  return out;
}

// A receiver another program has open: its serial number is the receiver's
// to tell, and asking would disturb its stream, so it is listed by its bridge.
SoapySDR::Kwargs describe_in_use(const tavik_bridge& bridge) {
  SoapySDR::Kwargs out;
  out["driver"] = driver_key;
  out["label"] = "Tavik (in use by another program) :: bridge " + bridge_serial(bridge);
  out["bridge"] = bridge_serial(bridge);
  return out;
}

bool serial_matches(const SoapySDR::Kwargs& args, const SoapySDR::Kwargs& found) {
  auto it = args.find("serial");
  if (it == args.end() || it->second.empty()) return true;
  auto serial = found.find("serial");
  char wanted[SDR_TEXT_LEN];
  return serial != found.end() && tavik::parse_serial_number(it->second, wanted) &&
         serial->second == wanted;
}

// What is wrong with D3XX, "" when it is usable: without it there is nothing
// to find or open, so a find logs it once and a make throws it.
std::string d3xx_problem() {
  tavik_d3xx_status d3xx{};
  if (!tavik_get_d3xx_status(&d3xx) || d3xx.usable != 0) return {};
  const std::string library = std::string("FTDI's D3XX library ") + text_field(d3xx.file);
  if (d3xx.not_found != 0)
    return library + " is not installed (get it from " TAVIK_D3XX_DOWNLOAD_URL ")";
  return library + " cannot be used: " + text_field(d3xx.reason) +
         " (install it anew from " TAVIK_D3XX_DOWNLOAD_URL ")";
}

// A program that polls for receivers would otherwise repeat the reason at
// every find; once a process is enough to tell the user.
bool find_told_why = false;  // guarded by open_lock

SoapySDR::KwargsList find_receivers(const SoapySDR::Kwargs& args) {
  std::lock_guard<std::mutex> hold(open_lock);
  library();
  SoapySDR::KwargsList results;
  const std::string problem = d3xx_problem();
  if (!problem.empty()) {
    if (!find_told_why)
      SoapySDR::logf(SOAPY_SDR_WARNING, "tavik: no receiver can be found: %s", problem.c_str());
    find_told_why = true;
    return results;
  }
  for (const tavik_bridge& bridge : attached_bridges()) {
    auto ours = std::find_if(open_receivers.begin(), open_receivers.end(), [&](const identity& r) {
      return !r.bridge.empty() && r.bridge == bridge_serial(bridge);
    });
    SoapySDR::Kwargs found;
    if (ours != open_receivers.end()) {
      found = describe(*ours);
    } else if (bridge.state == TAVIK_BRIDGE_OPEN_ELSEWHERE) {
      found = describe_in_use(bridge);
    } else if (bridge.state == TAVIK_BRIDGE_FREE) {
      found = describe(
          {tavik::receiver_name, text_field(bridge.receiver_serial), bridge_serial(bridge)});
    } else {
      continue;  // a receiver that does not answer cannot be made
    }
    if (serial_matches(args, found)) results.push_back(found);
  }
  return results;
}

// Why no receiver opened, for the exception a make throws.
std::string no_receiver_text(const std::string& serial) {
  const std::string problem = d3xx_problem();
  if (!problem.empty()) return "tavik: no receiver could be opened: " + problem;
  if (!serial.empty()) return "tavik: no free receiver with serial " + serial;
  return "tavik: no receiver could be opened";
}

SoapySDR::Device* make_receiver(const SoapySDR::Kwargs& args) {
  // ppm=, the frequency correction to start with; empty or absent: none.
  const double correction_ppm = correction_arg(args, "ppm");
  std::lock_guard<std::mutex> hold(open_lock);
  const sdr_api* api = library();
  const auto wanted = args.find("serial");
  const std::string serial = wanted != args.end() ? wanted->second : std::string();
  if (!d3xx_problem().empty()) throw std::runtime_error(no_receiver_text(serial));
  // Listed first: the list tells which bridge the receiver opened is behind,
  // so that a find lists it as this program's.
  const std::vector<tavik_bridge> bridges = attached_bridges();
  if (!tavik_choose_receiver(serial.c_str()))
    throw std::runtime_error("tavik: no receiver with serial " + serial);
  sdr_handle* handle = api->open(SDR_DEVICE_RECEIVER);
  tavik_choose_receiver(nullptr);
  if (handle == nullptr) throw std::runtime_error(no_receiver_text(serial));
  identity receiver{text_field(handle->name), text_field(handle->serial), {}};
  for (const tavik_bridge& bridge : bridges)
    if (bridge.state == TAVIK_BRIDGE_FREE && text_field(bridge.receiver_serial) == receiver.serial)
      receiver.bridge = bridge_serial(bridge);
  try {
    auto* device = new receiver_device(api, handle);
    if (correction_ppm != 0.0) device->setFrequencyCorrection(SOAPY_SDR_RX, 0, correction_ppm);
    open_receivers.push_back(receiver);
    return device;
  } catch (...) {
    api->close(handle);
    throw;
  }
}

// SoapySDR's registry entry and the module's version (SoapySDRUtil --info
// shows it): constructed when the module is loaded.
const SoapySDR::Registry registration(driver_key, find_receivers, make_receiver,
                                      SOAPY_SDR_ABI_VERSION);
const SoapySDR::ModuleVersion module_version(TAVIK_VERSION);

}  // namespace

const sdr_api* library() { return tavik_init(); }

void note_closed(const std::string& serial) {
  std::lock_guard<std::mutex> hold(open_lock);
  auto it = std::find_if(open_receivers.begin(), open_receivers.end(),
                         [&](const identity& r) { return r.serial == serial; });
  if (it != open_receivers.end()) open_receivers.erase(it);
}

}  // namespace tavik_soapy
