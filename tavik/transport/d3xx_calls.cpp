#include "tavik/transport/d3xx_calls.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/os.h"

#ifndef TAVIK_D3XX_LIBRARY_NAME
#if defined(_WIN32)
#define TAVIK_D3XX_LIBRARY_NAME "FTD3XX.dll"
#else
#define TAVIK_D3XX_LIBRARY_NAME "libftd3xx.so"
#endif
#endif

namespace tavik {

const char d3xx_library_name[] = TAVIK_D3XX_LIBRARY_NAME;

#if defined(_WIN32)

const d3xx_calls* d3xx(d3xx_failure* /*why*/) {
  static const d3xx_calls calls = {
      FT_Create,
      FT_Close,
      FT_CreateDeviceInfoList,
      FT_GetDeviceInfoList,
      FT_GetDriverVersion,
      FT_GetLibraryVersion,
      FT_GetChipConfiguration,
      FT_SetChipConfiguration,
      FT_SetPipeTimeout,
      FT_WritePipe,
      FT_ReadPipe,
      FT_AbortPipe,
      FT_InitializeOverlapped,
      FT_ReleaseOverlapped,
      FT_GetOverlappedResult,
  };
  return &calls;
}

namespace {
// -1 until first asked; the imported library cannot change under tavik.dll.
constinit std::atomic<int> emulated_answer{-1};
}  // namespace

bool d3xx_emulated() {
  int answer = emulated_answer.load(std::memory_order_relaxed);
  if (answer < 0) {
    // tavik.dll imports the library, so this load finds the module already
    // mapped and only counts one more reference, given back at once.
    os::library* lib = os::library_load(d3xx_library_name);
    const auto call =
        lib == nullptr
            ? nullptr
            : reinterpret_cast<d3xx_emulated_fn>(os::library_symbol(lib, d3xx_emulated_call));
    answer = call != nullptr && call() != 0 ? 1 : 0;
    if (lib != nullptr) os::library_close(lib);
    emulated_answer.store(answer, std::memory_order_relaxed);
  }
  return answer == 1;
}

void d3xx_device_opened() {}
void d3xx_device_closed() {}

#else

namespace {

// Filled once, by the load that publishes it; never changed while published.
d3xx_calls loaded_calls{};
os::library* loaded_library = nullptr;
// Stored with release after loaded_calls is filled, so a thread that acquires the pointer also
// sees the finished entries.
std::atomic<const d3xx_calls*> published{nullptr};
std::atomic_flag loading = ATOMIC_FLAG_INIT;  // held by the thread that loads
std::atomic<int> open_devices{0};

// The cast takes its type from the field, so the compiler cannot notice a name paired with the
// wrong field.
template <typename Call>
bool look_up(os::library* lib, const char* name, Call& call) {
  call = reinterpret_cast<Call>(os::library_symbol(lib, name));
  return call != nullptr;
}

bool look_up_all(os::library* lib, d3xx_calls& c) {
  const bool blocking = look_up(lib, "FT_Create", c.create) && look_up(lib, "FT_Close", c.close) &&
                        look_up(lib, "FT_CreateDeviceInfoList", c.create_device_info_list) &&
                        look_up(lib, "FT_GetDeviceInfoList", c.get_device_info_list) &&
                        look_up(lib, "FT_GetDriverVersion", c.get_driver_version) &&
                        look_up(lib, "FT_GetLibraryVersion", c.get_library_version) &&
                        look_up(lib, "FT_GetChipConfiguration", c.get_chip_configuration) &&
                        look_up(lib, "FT_SetChipConfiguration", c.set_chip_configuration) &&
                        look_up(lib, "FT_SetPipeTimeout", c.set_pipe_timeout) &&
                        look_up(lib, "FT_WritePipe", c.write_pipe) &&
                        look_up(lib, "FT_ReadPipe", c.read_pipe) &&
                        look_up(lib, "FT_AbortPipe", c.abort_pipe);
  if (!blocking) return false;
  const bool queued = look_up(lib, "FT_InitializeOverlapped", c.initialize_overlapped) &&
                      look_up(lib, "FT_ReleaseOverlapped", c.release_overlapped) &&
                      look_up(lib, "FT_GetOverlappedResult", c.get_overlapped_result) &&
                      look_up(lib, "FT_ReadPipeAsync", c.read_pipe_async);
  // Not one of the calls: FTDI's library lacks it, and is no less usable.
  c.emulated = reinterpret_cast<d3xx_emulated_fn>(os::library_symbol(lib, d3xx_emulated_call));
  if (!queued) {
    c.initialize_overlapped = nullptr;
    c.release_overlapped = nullptr;
    c.get_overlapped_result = nullptr;
    c.read_pipe_async = nullptr;
  }
  return true;
}

// Says which file was loaded and which of the calls a receiver needs it lacks.
void describe_lacking(os::library* lib, d3xx_failure& why) {
  std::size_t at = 0;
  auto append = [&](const char* text) {
    const int n = std::snprintf(why.text + at, sizeof why.text - at, "%s", text);
    at = std::min(sizeof why.text - 1, at + static_cast<std::size_t>(std::max(n, 0)));
  };
  char file[sizeof why.text / 2];
  append(os::library_file(lib, file, sizeof file) ? file : d3xx_library_name);
  append(" lacks ");
  const char* separator = "";
  for (const char* name : d3xx_receiver_calls) {
    if (os::library_symbol(lib, name) != nullptr) continue;
    append(separator);
    append(name);
    separator = ", ";
  }
}

// At unload (dlclose of the library, or the program's exit) the reference is
// given back, unless a device is still open: a thread may then still run in it.
[[gnu::destructor]] void release_d3xx() {
  if (open_devices.load() != 0 || published.load() == nullptr) return;
  // Withdrawn before the close, so that a later d3xx() loads again instead of returning pointers
  // into a closed library.
  published.store(nullptr);
  os::library_close(loaded_library);
  loaded_library = nullptr;
}

}  // namespace

const d3xx_calls* d3xx(d3xx_failure* why) {
  if (const d3xx_calls* calls = published.load(std::memory_order_acquire)) return calls;
  while (loading.test_and_set(std::memory_order_acquire)) os::sleep_ms(1);
  const d3xx_calls* calls = published.load(std::memory_order_relaxed);
  if (calls == nullptr) {
    os::library* lib = os::library_load(d3xx_library_name);
    if (lib == nullptr) {
      // Copied now: the loader's text goes with its next call.
      const char* error = os::library_error();
      if (why != nullptr) {
        why->not_found = os::library_not_found(error, d3xx_library_name);
        std::snprintf(why->text, sizeof why->text, "%s", error);
      }
    } else if (!look_up_all(lib, loaded_calls)) {
      if (why != nullptr) {
        why->not_found = false;
        describe_lacking(lib, *why);
      }
      os::library_close(lib);
    } else {
      loaded_library = lib;
      calls = &loaded_calls;
      published.store(calls, std::memory_order_release);
    }
  }
  loading.clear(std::memory_order_release);
  return calls;
}

bool d3xx_emulated() {
  const d3xx_calls* calls = d3xx();
  return calls != nullptr && calls->emulated != nullptr && calls->emulated() != 0;
}

void d3xx_device_opened() { open_devices.fetch_add(1); }
void d3xx_device_closed() { open_devices.fetch_sub(1); }

#endif

}  // namespace tavik
