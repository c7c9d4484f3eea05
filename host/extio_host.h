// A small ExtIO host: loads a plug-in the way an SDR host program does,
// resolves its exports by their plain names with the interface's calling
// conventions, and receives what the plug-in sends through the callback.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "extio/extio_api.h"
#include "platform/os.h"

namespace host {

#define HOST_EXPORT_SLOT(result, name, args) name##_fn name = nullptr;
struct extio_exports {
  EXTIO_EXPORTS(HOST_EXPORT_SLOT)
};
#undef HOST_EXPORT_SLOT

struct plugin {
  os::library* library = nullptr;
  extio_exports fn;
  std::vector<std::string> missing;  // exports the plug-in lacks; their slots stay null
};

// Loads the plug-in at path (out is reset first). False with a reason when it
// cannot be loaded (error may be null); a plug-in that lacks exports still
// loads, and `missing` names them. Calls no export.
bool load(const char* path, plugin& out, std::string* error);
// Unloads it and clears p. Only once no plug-in code can run: after CloseHW
// returned, or before the first InitHW. Harmless on a plug-in never loaded.
void unload(plugin& p);

// How a plug-in lays out each 4-byte complex int16 sample. ExtIO's default is
// I in the first int16; the status call EXTIO_STATUS_Q_FIRST (which OpenHW
// makes) says "the right channel is in-phase": Q first, then I. Hosts that
// honour it swap.
enum class sample_order { i_first, q_first };

// Copies `samples` complex int16 samples from `from` into `to` as I then Q,
// swapping the halves of each when the plug-in sends Q first. The two may be
// the same buffer.
void copy_as_iq(const std::uint8_t* from, std::uint8_t* to, std::size_t samples,
                sample_order order);

// One call the plug-in made to the callback.
struct callback_call {
  std::int32_t count;
  std::int32_t status;
  float value;
  const void* data;
};

// Receives the plug-in's callback calls. The callback has no context
// argument, so one recorder at a time is installed per process. Calls arrive
// on the plug-in's threads; every member is safe to use meanwhile, from any
// thread. A recorder must outlive every call into its callback: destroy it
// (or install another) only once the plug-in streams no more, since
// detaching does not wait for a call in progress.
class recorder {
public:
  using block_sink = std::function<void(const std::uint8_t* data, std::int32_t samples)>;

  recorder() = default;
  ~recorder();
  recorder(const recorder&) = delete;
  recorder& operator=(const recorder&) = delete;

  // Makes this the process's recorder and registers its callback with the
  // plug-in (SetCallback); the sample order starts as i_first again.
  void install(const plugin& p);
  // Stops receiving; calls that still arrive are dropped.
  void detach();

  // Called for every sample block on the plug-in's thread, before the
  // callback returns; the block is valid only until then. It runs with the
  // recorder's lock released, so it may call the plug-in (whose status calls
  // come back on the same thread); a block is counted once it has run.
  void set_sink(block_sink sink);
  // Keeps a copy of the first `max_blocks` blocks' bytes.
  void keep_blocks(std::size_t max_blocks);

  std::vector<std::int32_t> status_codes() const;  // status calls, in order
  // The sample layout the plug-in announced since install(): q_first once it
  // made the status call 135, i_first before that.
  sample_order order() const;
  std::uint64_t block_count() const;
  // The first data calls, up to max; no more than first_calls_kept are kept.
  static constexpr std::size_t first_calls_kept = 16;
  std::vector<callback_call> block_calls(std::size_t max = first_calls_kept) const;
  // True when every data call so far had the same (count, 0, 0.0, pointer).
  bool blocks_uniform() const;
  std::vector<std::vector<std::uint8_t>> kept_blocks() const;
  void clear();

  // Block until n blocks have been counted, or the status call `code` has
  // arrived, or the deadline passed; false at the deadline. Not from inside
  // the callback, whose thread they would wait for.
  bool wait_blocks(std::uint64_t n, std::chrono::milliseconds deadline) const;
  bool wait_status(std::int32_t code, std::chrono::milliseconds deadline) const;

private:
  static void callback(std::int32_t count, std::int32_t status, float value, void* data);
  void receive(std::int32_t count, std::int32_t status, float value, void* data);

  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  block_sink sink_;
  std::vector<std::int32_t> statuses_;
  std::vector<callback_call> first_calls_;
  std::uint64_t blocks_ = 0;
  bool uniform_ = true;
  std::atomic<sample_order> order_{sample_order::i_first};
  std::size_t keep_ = 0;
  std::vector<std::vector<std::uint8_t>> kept_;
};

}  // namespace host
