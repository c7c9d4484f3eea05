// Registration of the "tavik" driver: find lists the receiver with its label
// and serial number, make opens it through tavik_init and sdr_api open.
#include <SoapySDR/Modules.hpp>
#include <SoapySDR/Registry.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "soapy/library_log.h"
#include "soapy/receiver_device.h"
#include "tavik/backend/backend.h"
#include "tavik/transport/d3xx_calls.h"

namespace tavik_soapy {

namespace {

struct identity {
  std::string name;
  std::string serial;
  std::uint32_t bridge = 0;
};

// Every find and make runs with this held, so that no two of them open a
// device at once, so that the library's receiver choice is theirs while they
// open, and so that the list of open receivers stays true.
std::mutex open_lock;
std::vector<identity> open_receivers;  // guarded by open_lock

identity identity_of(const sdr_handle* handle) {
  return {text_field(handle->name), text_field(handle->serial), tavik::bridge_of(handle->ctx)};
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
SoapySDR::Kwargs describe_in_use(const tavik::listed_bridge& bridge) {
  SoapySDR::Kwargs out;
  out["driver"] = driver_key;
  out["label"] = std::string("Tavik (in use by another program) :: bridge ") + bridge.serial;
  out["bridge"] = bridge.serial;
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

// Opens the receiver the choice names, or the first free one; null when none opens.
sdr_handle* open_chosen(const sdr_api* api, const tavik::receiver_choice& choice) {
  tavik::choose_receiver(&choice);
  sdr_handle* handle = api->open(SDR_DEVICE_RECEIVER);
  tavik::choose_receiver(nullptr);
  return handle;
}

SoapySDR::KwargsList find_receivers(const SoapySDR::Kwargs& args) {
  std::lock_guard<std::mutex> hold(open_lock);
  const sdr_api* api = library();
  tavik::bridge_list bridges{};
  tavik::list_receivers(&bridges);
  SoapySDR::KwargsList results;
  for (std::uint32_t i = 0; i < bridges.count; ++i) {
    auto ours = std::find_if(open_receivers.begin(), open_receivers.end(),
                             [&](const identity& r) { return r.bridge == i; });
    SoapySDR::Kwargs found;
    if (ours != open_receivers.end()) {
      found = describe(*ours);
    } else if (bridges.bridges[i].opened) {
      found = describe_in_use(bridges.bridges[i]);
    } else {
      // A short open tells the receiver's serial number.
      tavik::receiver_choice choice{};
      choice.index = static_cast<std::int32_t>(i);
      sdr_handle* handle = open_chosen(api, choice);
      if (handle == nullptr) continue;
      found = describe(identity_of(handle));
      api->close(handle);
    }
    if (serial_matches(args, found)) results.push_back(found);
  }
  return results;
}

SoapySDR::Device* make_receiver(const SoapySDR::Kwargs& args) {
  // ppm=, the frequency correction to start with; empty or absent: none.
  const double correction_ppm = correction_arg(args, "ppm");
  std::lock_guard<std::mutex> hold(open_lock);
  const sdr_api* api = library();
  tavik::receiver_choice choice{};
  choice.index = -1;
  const auto wanted = args.find("serial");
  const bool by_serial = wanted != args.end() && !wanted->second.empty();
  if (by_serial) {
    if (wanted->second.size() >= sizeof choice.serial)
      throw std::runtime_error("tavik: no receiver with serial " + wanted->second);
    std::memcpy(choice.serial, wanted->second.c_str(), wanted->second.size() + 1);
  }
  sdr_handle* handle = open_chosen(api, choice);
  if (handle == nullptr) {
    tavik::d3xx_failure why{};
    if (tavik::d3xx(&why) == nullptr) {
      if (why.not_found)
        throw std::runtime_error(
            std::string("tavik: no receiver could be opened: FTDI's D3XX library ") +
            tavik::d3xx_library_name + " is not installed (get it from " +
            tavik::d3xx_download_url + ")");
      throw std::runtime_error(
          std::string("tavik: no receiver could be opened: FTDI's D3XX library ") +
          tavik::d3xx_library_name + " cannot be used: " + why.text + " (install it anew from " +
          tavik::d3xx_download_url + ")");
    }
    if (by_serial)
      throw std::runtime_error("tavik: no free receiver with serial " + wanted->second);
    throw std::runtime_error("tavik: no receiver could be opened");
  }
  const identity receiver = identity_of(handle);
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

const sdr_api* library() {
  route_library_console();
  return tavik_init();
}

void note_closed(const std::string& serial) {
  std::lock_guard<std::mutex> hold(open_lock);
  auto it = std::find_if(open_receivers.begin(), open_receivers.end(),
                         [&](const identity& r) { return r.serial == serial; });
  if (it != open_receivers.end()) open_receivers.erase(it);
}

}  // namespace tavik_soapy
