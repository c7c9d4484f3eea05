#include "tools/sigmf.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tools/failure.h"

namespace tavik_rx {

namespace {
constexpr const char* sigmf_version = "1.0.0";
constexpr const char* datatype = "ci16_le";
constexpr const char* recorder_name = "tavik-rx";
constexpr int json_indent = 2;
}  // namespace

std::string sigmf_meta_text(const sigmf_description& d) {
  nlohmann::ordered_json global = {
      {"core:datatype", datatype},
      {"core:version", sigmf_version},
      {"core:sample_rate", d.sample_rate_hz},
      {"core:hw", d.hw},
      {"core:recorder", recorder_name},
  };
  if (!d.description.empty()) global["core:description"] = d.description;
  nlohmann::ordered_json capture = {
      {"core:sample_start", 0},
      {"core:frequency", static_cast<double>(d.frequency_hz)},
      {"core:datetime", d.datetime},
  };
  nlohmann::ordered_json meta = {
      {"global", global},
      {"captures", nlohmann::ordered_json::array({capture})},
      {"annotations", nlohmann::ordered_json::array()},
  };
  return meta.dump(json_indent) + "\n";
}

std::string rfc3339_utc(std::time_t t) {
  char text[32] = {};
  if (const std::tm* utc = std::gmtime(&t)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
  return text;
}

sigmf_recording::sigmf_recording(const std::string& base_name) : base_(base_name) {
  data_ = std::make_unique<sample_file>(data_path());
  meta_ = std::fopen(meta_path().c_str(), "wb");
  if (meta_ == nullptr)
    throw tool_failure(exit_code::output, "cannot write " + meta_path() + ": " + std::strerror(errno));
}

sigmf_recording::~sigmf_recording() {
  if (meta_ != nullptr) std::fclose(meta_);
}

void sigmf_recording::finish(const sigmf_description& d) {
  if (!data_->finish()) throw tool_failure(exit_code::output, data_->error());
  std::string text = sigmf_meta_text(d);
  bool ok = std::fwrite(text.data(), 1, text.size(), meta_) == text.size();
  ok = std::fclose(meta_) == 0 && ok;
  meta_ = nullptr;
  if (!ok) throw tool_failure(exit_code::output, "writing " + meta_path() + " failed: " + std::strerror(errno));
}

}  // namespace tavik_rx
