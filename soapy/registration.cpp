// Registration of the "tavik" driver: find lists the receiver with its label
// and serial number, make opens it through tavik_init and sdr_api open.
#include <SoapySDR/Modules.hpp>
#include <SoapySDR/Registry.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "soapy/library_log.h"
#include "soapy/receiver_device.h"
#include "tavik/transport/d3xx_calls.h"

namespace tavik_soapy {

namespace {

constexpr std::uint32_t receiver_device_type = 0;

struct identity {
  std::string name;
  std::string serial;
};

// Every find and make runs with this held, so that no two of them open the
// device at once, and so that the list of open receivers stays true.
std::mutex open_lock;
std::vector<identity> open_receivers;  // guarded by open_lock

identity identity_of(const sdr_handle* handle) {
  return {text_field(handle->name), text_field(handle->serial)};
}

SoapySDR::Kwargs describe(const identity& receiver) {
  SoapySDR::Kwargs out;
  out["driver"] = driver_key;
  out["label"] = "Tavik " + receiver.name + " :: " + receiver.serial;
  out["serial"] = receiver.serial;
  out["name"] = receiver.name;
  return out;
}

bool serial_matches(const SoapySDR::Kwargs& args, const std::string& serial) {
  auto it = args.find("serial");
  return it == args.end() || it->second.empty() || it->second == serial;
}

SoapySDR::KwargsList find_receivers(const SoapySDR::Kwargs& args) {
  std::lock_guard<std::mutex> hold(open_lock);
  std::vector<identity> found = open_receivers;
  if (found.empty()) {
    // Nothing open here: a short open tells whether a receiver is attached
    // and what its serial number is.
    const sdr_api* api = library();
    if (sdr_handle* handle = api->open(receiver_device_type)) {
      found.push_back(identity_of(handle));
      api->close(handle);
    }
  }
  SoapySDR::KwargsList results;
  for (const identity& receiver : found)
    if (serial_matches(args, receiver.serial)) results.push_back(describe(receiver));
  return results;
}

SoapySDR::Device* make_receiver(const SoapySDR::Kwargs& args) {
  std::lock_guard<std::mutex> hold(open_lock);
  if (!open_receivers.empty())
    throw std::runtime_error("tavik: the receiver is already open in this process");
  const sdr_api* api = library();
  sdr_handle* handle = api->open(receiver_device_type);
  if (handle == nullptr) {
    if (tavik::d3xx() == nullptr)
      throw std::runtime_error(
          std::string("tavik: no receiver could be opened: FTDI's D3XX library ") +
          tavik::d3xx_library_name + " is not installed (get it from " + tavik::d3xx_download_url +
          ")");
    throw std::runtime_error("tavik: no receiver could be opened");
  }
  const identity receiver = identity_of(handle);
  if (!serial_matches(args, receiver.serial)) {
    api->close(handle);
    throw std::runtime_error("tavik: no receiver with serial " + args.at("serial"));
  }
  try {
    auto* device = new receiver_device(api, handle);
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
