/*
 * Turns a description of a capture into SigMF metadata and keeps it on disk beside the sample
 * file. The constructor opens the data file and writes a first document; write_meta() can be
 * called again with a fuller description, such as one with gaps, and replaces the document by a
 * rename. Errors come back as text, empty for success, and only the constructor turns one into an
 * exception.
 */
#include "tools/sigmf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "tools/failure.h"
#include "tools/process_streams.h"

namespace tavik_rx {

namespace {
constexpr const char* sigmf_version = "1.0.0";
constexpr const char* datatype = "ci16_le";
constexpr const char* recorder_name = "tavik-rx";
constexpr const char* gap_comment = "samples lost here";
constexpr const char* meta_draft_suffix = ".new";
// The namespace of the fields of our own.
constexpr const char* extension_name = "tavik";
constexpr const char* extension_version = "1.0.0";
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
  if (d.correction_ppm) {
    // The outer braces list the array's elements and the next pair is the one object in it; the
    // innermost are its name and value pairs.
    global["core:extensions"] = nlohmann::ordered_json::array(
        {{{"name", extension_name}, {"version", extension_version}, {"optional", true}}});
    global["tavik:ppm"] = *d.correction_ppm;
  }
  nlohmann::ordered_json capture = {
      {"core:sample_start", 0},
      {"core:frequency", static_cast<double>(d.frequency_hz)},
      {"core:datetime", d.datetime},
  };
  // A gap's samples are not in the data file: the annotation marks where
  // they are missing and says how many.
  nlohmann::ordered_json annotations = nlohmann::ordered_json::array();
  for (const sample_gap& g : d.gaps)
    annotations.push_back({{"core:sample_start", g.at},
                           {"core:sample_count", g.samples},
                           {"core:comment", gap_comment}});
  nlohmann::ordered_json meta = {
      {"global", global},
      {"captures", nlohmann::ordered_json::array({capture})},
      {"annotations", annotations},
  };
  return meta.dump(json_indent) + "\n";
}

std::string rfc3339_utc(std::time_t t) {
  char text[32] = {};
  std::tm utc{};
#ifdef _WIN32
  const bool known = gmtime_s(&utc, &t) == 0;
#else
  const bool known = gmtime_r(&t, &utc) != nullptr;
#endif
  // When the time cannot be converted, text is still all zeros and the result is an empty string.
  if (known) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

sigmf_recording::sigmf_recording(const std::string& base_name, const sigmf_description& d)
    : base_(base_name) {
  data_ = std::make_unique<sample_file>(data_path());
  if (std::string error = write_meta(d); !error.empty())
    throw tool_failure(exit_code::output, error);
}

std::string sigmf_recording::write_meta(const sigmf_description& d) {
  const std::string draft = meta_path() + meta_draft_suffix;
  const std::string text = sigmf_meta_text(d);
  std::FILE* f = open_for_writing(draft);
  if (f == nullptr) return "cannot write " + meta_path() + ": " + error_text(errno);
  // The first failure's reason: a full disk shows at the write or the flush.
  int failure = 0;
  // errno is read straight after the failing call, before the next one can overwrite it.
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) failure = errno;
  if (std::fflush(f) != 0 && failure == 0) failure = errno;
  // The file is closed even after a failed write, which frees the handle and lets the draft be
  // removed or renamed on Windows too.
  if (std::fclose(f) != 0 && failure == 0) failure = errno;
  std::error_code ec;
  if (failure != 0) {
    std::filesystem::remove(path_of(draft), ec);
    return "writing " + meta_path() + " failed: " + error_text(failure);
  }
  std::filesystem::rename(path_of(draft), path_of(meta_path()), ec);
  if (ec) {
    // A second error code, so that the clean-up does not overwrite the rename's reason in ec.
    std::error_code ignored;
    std::filesystem::remove(path_of(draft), ignored);
    return "writing " + meta_path() + " failed: " + ec.message();
  }
  return {};
}

std::string sigmf_recording::finish_data() {
  return data_->finish() ? std::string() : data_->error();
}

}  // namespace tavik_rx
