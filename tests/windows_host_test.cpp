// A rude Windows host: it loads the plug-in by its full path from folders of
// its own, hundreds of times, unloads it while its threads run, does deep
// work on the plug-in's threads, and counts what each round leaves behind.
// This program sits in a folder without the plug-in's DLLs, so every load
// finds them only where it was told to look.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "extio/extio_api.h"
#include "support/settings_file.h"
#include "support/test_support.h"

namespace {

using test_support::eventually;

constexpr const wchar_t* plugin_dll = L"ExtIO_tavik.dll";
constexpr const wchar_t* device_dll = L"tavik.dll";
constexpr const wchar_t* bridge_dll = L"FTD3XX.dll";  // the emulated bridge
constexpr std::int64_t lo_hz = 100'000'000;
constexpr std::size_t host_stack_use = std::size_t{512} * 1024;
constexpr std::size_t host_code_stack = std::size_t{1024} * 1024;
constexpr std::size_t library_stack = std::size_t{64} * 1024;

std::wstring folder_of(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L"\\/"));
}

// The build's bin folder, where the DLLs are made: the parent of this program's.
std::wstring built_dlls_folder() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return folder_of(folder_of(self));
}

// A path in the system's long form, which lifts MAX_PATH.
std::wstring long_form(const std::wstring& path) { return L"\\\\?\\" + path; }

// Whether two paths name one file, the one perhaps in the long form.
bool same_file(std::wstring a, std::wstring b) {
  for (std::wstring* p : {&a, &b})
    if (p->rfind(L"\\\\?\\", 0) == 0) p->erase(0, 4);
  return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// The file a loaded module came from; "" when none of that name is loaded.
std::wstring loaded_file(const wchar_t* name) {
  HMODULE m = GetModuleHandleW(name);
  std::wstring file(32768, L'\0');
  if (m == nullptr) return L"";
  file.resize(GetModuleFileNameW(m, file.data(), static_cast<DWORD>(file.size())));
  return file;
}

constexpr std::initializer_list<const wchar_t*> every_dll = {plugin_dll, device_dll, bridge_dll};

// A folder under the temporary folder (and the folders between, where name
// has backslashes) holding copies of the plug-in and the DLLs it needs, or
// of those given, removed with everything in it at the end.
class plugin_folder {
public:
  explicit plugin_folder(const std::wstring& name,
                         std::initializer_list<const wchar_t*> dlls = every_dll)
      : dlls_(dlls), path_(path_for(name)) {
    // Made and removed by the long form: the path may pass MAX_PATH.
    for (std::size_t at = path_.find(L'\\', path_for(L"").find_last_of(L'\\') + 1);
         at != std::wstring::npos; at = path_.find(L'\\', at + 1))
      made_.push_back(path_.substr(0, at));
    made_.push_back(path_);
    for (const std::wstring& folder : made_) CreateDirectoryW(long_form(folder).c_str(), nullptr);
    for (const wchar_t* dll : dlls_)
      copied_ &= CopyFileW(long_form(built_dlls_folder() + L"\\" + dll).c_str(),
                           long_form(file(dll)).c_str(), FALSE) != 0;
  }
  ~plugin_folder() {
    for (const wchar_t* dll : dlls_) DeleteFileW(long_form(file(dll)).c_str());
    for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder)
      RemoveDirectoryW(long_form(*folder).c_str());
  }
  plugin_folder(const plugin_folder&) = delete;
  plugin_folder& operator=(const plugin_folder&) = delete;

  static std::wstring path_for(const std::wstring& name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + name + L"-" + std::to_wstring(GetCurrentProcessId());
  }
  bool ready() const { return copied_; }
  const std::wstring& path() const { return path_; }
  std::wstring file(const wchar_t* name) const { return path_ + L"\\" + name; }
  std::wstring plugin() const { return file(plugin_dll); }

private:
  std::vector<const wchar_t*> dlls_;
  std::vector<std::wstring> made_;  // outermost first
  std::wstring path_;
  bool copied_ = true;
};

struct exports {
  InitHW_fn InitHW;
  OpenHW_fn OpenHW;
  StartHW64_fn StartHW64;
  StopHW_fn StopHW;
  CloseHW_fn CloseHW;
  SetCallback_fn SetCallback;
  SetHWLO64_fn SetHWLO64;
  ExtIoSetSrate_fn ExtIoSetSrate;
};

exports resolve(HMODULE m) {
  auto get = [m](const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
  return {reinterpret_cast<InitHW_fn>(get("InitHW")),
          reinterpret_cast<OpenHW_fn>(get("OpenHW")),
          reinterpret_cast<StartHW64_fn>(get("StartHW64")),
          reinterpret_cast<StopHW_fn>(get("StopHW")),
          reinterpret_cast<CloseHW_fn>(get("CloseHW")),
          reinterpret_cast<SetCallback_fn>(get("SetCallback")),
          reinterpret_cast<SetHWLO64_fn>(get("SetHWLO64")),
          reinterpret_cast<ExtIoSetSrate_fn>(get("ExtIoSetSrate"))};
}

// What the callbacks saw. The callback has no context argument, so the
// record is the program's.
std::atomic<int> blocks{0};
std::atomic<int> stops_requested{0};
std::atomic<bool> deep_callbacks{false};

// Works through `bytes` of this thread's stack, as a host's FFT with its
// buffer on the stack would.
__attribute__((noinline)) int use_stack(std::size_t bytes) {
  auto* area = static_cast<volatile char*>(__builtin_alloca(bytes));
  for (std::size_t at = 0; at < bytes; at += 4096) area[at] = static_cast<char>(at >> 12);
  return area[bytes - 4096];
}

void host_callback(std::int32_t count, std::int32_t status, float, void*) {
  if (deep_callbacks.load()) use_stack(host_stack_use);
  if (count > 0) blocks.fetch_add(1);
  if (count < 0 && status == EXTIO_STATUS_STOP_REQUESTED) stops_requested.fetch_add(1);
}

// InitHW, OpenHW and StartHW64, then waits for blocks.
void start_streaming(const exports& x) {
  char name[16] = {};
  char model[16] = {};
  std::int32_t type = 0;
  ASSERT_TRUE(x.InitHW(name, model, &type));
  x.SetCallback(host_callback);
  ASSERT_TRUE(x.OpenHW());
  const int before = blocks.load();
  ASSERT_GT(x.StartHW64(lo_hz), 0);
  ASSERT_TRUE(eventually([&] { return blocks.load() >= before + 2; })) << "no blocks came";
}

// A whole session, as a host has it when the user opens the receiver and
// closes it again.
void one_session(HMODULE m) {
  const exports x = resolve(m);
  ASSERT_NO_FATAL_FAILURE(start_streaming(x));
  x.StopHW();
  x.CloseHW();
}

bool loaded(const std::wstring& name) { return GetModuleHandleW(name.c_str()) != nullptr; }

// What the process holds: TLS slots still free, open handles, committed
// private memory.
struct holdings {
  int free_tls_slots;
  int handles;
  std::size_t private_bytes;
};

holdings count_holdings() {
  holdings h{0, 0, 0};
  std::vector<DWORD> taken;
  for (DWORD slot; (slot = TlsAlloc()) != TLS_OUT_OF_INDEXES;) taken.push_back(slot);
  for (DWORD slot : taken) TlsFree(slot);
  h.free_tls_slots = static_cast<int>(taken.size());
  DWORD flags;
  for (std::uintptr_t value = 4; value < 0x10000; value += 4)
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++h.handles;
  MEMORY_BASIC_INFORMATION region;
  for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
      h.private_bytes += region.RegionSize;
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return h;
}

class WindowsHost : public ::testing::Test {
protected:
  void SetUp() override {
    test_support::use_fresh_settings_folder();
    ASSERT_TRUE(folder_.ready()) << "the DLLs could not be copied";
    blocks.store(0);
    stops_requested.store(0);
    deep_callbacks.store(false);
  }
  // A folder of its own for each test: a DLL still mapped cannot be replaced.
  static std::wstring next_folder_name() {
    static int made = 0;
    return L"tavik plug-in " + std::to_wstring(++made);
  }
  plugin_folder folder_{next_folder_name()};
};

// A folder name, beyond ASCII and in folders of 100 characters at most, that
// makes the plug-in's path `length` characters long.
std::wstring name_for_plugin_path(std::size_t length) {
  const std::size_t rest = plugin_folder::path_for(L"").size() + 1 + std::wcslen(plugin_dll);
  std::wstring name;
  const std::wstring letters = L"tavik-\u00e9\u00df\u03bb-";
  while (rest + name.size() < length)
    name += name.size() % 101 == 100 ? L'\\' : letters[name.size() % letters.size()];
  return name;
}

// Hosts let the user pick the plug-in's file, in any folder, and load it by
// the path they are given or by its long form; the plug-in loads the
// tavik.dll beside it.
TEST_F(WindowsHost, LoadsThePluginByItsFullPathFromAFolderOfAnyName) {
  struct folder_case {
    std::wstring name;
    bool by_long_form;
  };
  const folder_case cases[] = {
      {L"tavik plug-in copy", false},     {L"tavik-\u00e9\u00df", false},
      {name_for_plugin_path(289), false}, {name_for_plugin_path(289), true},
      {name_for_plugin_path(339), false}, {name_for_plugin_path(339), true},
  };
  for (const folder_case& c : cases) {
    plugin_folder elsewhere(c.name);
    SCOPED_TRACE(testing::Message() << "a plug-in path of " << elsewhere.plugin().size()
                                    << " characters" << (c.by_long_form ? ", long form" : ""));
    ASSERT_TRUE(elsewhere.ready());
    const std::wstring path = c.by_long_form ? long_form(elsewhere.plugin()) : elsewhere.plugin();
    HMODULE m = LoadLibraryW(path.c_str());
    ASSERT_NE(m, nullptr) << "LoadLibrary failed with error " << GetLastError();
    const exports x = resolve(m);
    ASSERT_NO_FATAL_FAILURE(start_streaming(x));
    EXPECT_TRUE(same_file(loaded_file(device_dll), elsewhere.file(device_dll)))
        << "tavik.dll came from elsewhere: " << testing::PrintToString(loaded_file(device_dll));
    x.StopHW();
    x.CloseHW();
    FreeLibrary(m);
    EXPECT_FALSE(loaded(device_dll)) << "tavik.dll stays loaded after CloseHW and unload";
    EXPECT_FALSE(loaded(bridge_dll));
  }
}

// A plug-in copied without its tavik.dll, in a host whose current folder
// holds another build's: the plug-in opens nothing rather than that one.
TEST_F(WindowsHost, NeverTakesATavikDllFromElsewhere) {
  plugin_folder alone(L"tavik plug-in alone", {plugin_dll, bridge_dll});
  plugin_folder foreign(L"tavik another build", {device_dll, bridge_dll});
  ASSERT_TRUE(alone.ready() && foreign.ready());
  std::wstring was(MAX_PATH, L'\0');
  was.resize(GetCurrentDirectoryW(MAX_PATH, was.data()));
  ASSERT_TRUE(SetCurrentDirectoryW(foreign.path().c_str()));
  HMODULE m = LoadLibraryW(alone.plugin().c_str());
  ASSERT_NE(m, nullptr) << "LoadLibrary failed with error " << GetLastError();
  const exports x = resolve(m);
  char name[16] = {};
  char model[16] = {};
  std::int32_t type = 0;
  x.InitHW(name, model, &type);
  EXPECT_FALSE(x.OpenHW()) << "the plug-in opened a receiver";
  EXPECT_FALSE(loaded(device_dll)) << "it took " << testing::PrintToString(loaded_file(device_dll));
  x.CloseHW();
  FreeLibrary(m);
  SetCurrentDirectoryW(was.c_str());
  EXPECT_FALSE(loaded(device_dll));
}

// A host that reloads the plug-in whenever the user switches receivers, or a
// test harness, must not run out of anything.
TEST_F(WindowsHost, TwoHundredSessionsWithUnloadsLeaveNothingBehind) {
  // The whole set goes at each unload, the emulated bridge with it, so the
  // counts are the plug-in's, tavik.dll's and the bridge's.
  holdings at_20{};
  for (int round = 1; round <= 200; ++round) {
    HMODULE m = LoadLibraryW(folder_.plugin().c_str());
    ASSERT_NE(m, nullptr) << "round " << round << ": error " << GetLastError();
    ASSERT_NO_FATAL_FAILURE(one_session(m)) << "round " << round;
    FreeLibrary(m);
    ASSERT_FALSE(loaded(bridge_dll)) << "round " << round << ": the bridge stayed loaded";
    if (round == 20) at_20 = count_holdings();
  }
  const holdings at_200 = count_holdings();
  std::printf(
      "after 20 and 200 sessions: %d and %d TLS slots free, %d and %d handles, %zu and %zu KB\n",
      at_20.free_tls_slots, at_200.free_tls_slots, at_20.handles, at_200.handles,
      at_20.private_bytes / 1024, at_200.private_bytes / 1024);
  EXPECT_EQ(at_200.free_tls_slots, at_20.free_tls_slots);
  // Wine opens a handle of its own now and then; a handle lost a round
  // would be 180 of them.
  EXPECT_LE(at_200.handles, at_20.handles + 2) << "from " << at_20.handles;
  EXPECT_LE(at_200.private_bytes, at_20.private_bytes + 256 * 1024)
      << "from " << at_20.private_bytes << " to " << at_200.private_bytes << " bytes";
}

TEST_F(WindowsHost, AThousandBareLoadsAndUnloads) {
  const holdings before = count_holdings();
  for (int round = 0; round < 1000; ++round) {
    HMODULE m = LoadLibraryW(folder_.plugin().c_str());
    ASSERT_NE(m, nullptr) << "round " << round;
    FreeLibrary(m);
  }
  EXPECT_EQ(count_holdings().free_tls_slots, before.free_tls_slots);
}

// The host's bug, but not a crash of ours: the code stays while our threads
// run, and goes once CloseHW has ended them.
TEST_F(WindowsHost, UnloadingWhileStreamingLeavesTheCodeInPlace) {
  HMODULE m = LoadLibraryW(folder_.plugin().c_str());
  ASSERT_NE(m, nullptr);
  const exports x = resolve(m);
  ASSERT_NO_FATAL_FAILURE(start_streaming(x));
  FreeLibrary(m);
  const int before = blocks.load();
  EXPECT_TRUE(eventually([&] { return blocks.load() >= before + 20; }))
      << "the stream stopped after the unload";
  ASSERT_TRUE(loaded(folder_.plugin()));
  // A host that finds it still there closes it properly: with a reference of
  // its own while its call runs.
  HMODULE again = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(0, folder_.plugin().c_str(), &again));
  x.StopHW();
  x.CloseHW();
  FreeLibrary(again);
  EXPECT_TRUE(eventually([&] { return !loaded(folder_.plugin()) && !loaded(device_dll); }))
      << "the plug-in stays loaded once its threads have ended";
}

// Threads of one module, by the stack reservation each asked the system for.
struct thread_starts {
  std::atomic<int> count{0};
  std::size_t reservation[64] = {};
  DWORD flags[64] = {};
};
thread_starts plugin_starts;
thread_starts device_starts;
decltype(&CreateThread) real_create_thread = nullptr;

HANDLE record_start(thread_starts& into, LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                    LPTHREAD_START_ROUTINE routine, LPVOID arg, DWORD flags, LPDWORD id) {
  int n = into.count.fetch_add(1);
  if (n < 64) {
    into.reservation[n] = stack;
    into.flags[n] = flags;
  }
  return real_create_thread(security, stack, routine, arg, flags, id);
}

HANDLE WINAPI plugin_create_thread(LPSECURITY_ATTRIBUTES s, SIZE_T stack, LPTHREAD_START_ROUTINE r,
                                   LPVOID a, DWORD f, LPDWORD id) {
  return record_start(plugin_starts, s, stack, r, a, f, id);
}

HANDLE WINAPI device_create_thread(LPSECURITY_ATTRIBUTES s, SIZE_T stack, LPTHREAD_START_ROUTINE r,
                                   LPVOID a, DWORD f, LPDWORD id) {
  return record_start(device_starts, s, stack, r, a, f, id);
}

// Points a module's import of kernel32's CreateThread at `hook`.
bool hook_create_thread(HMODULE m, decltype(&CreateThread) hook) {
  auto* base = reinterpret_cast<std::uint8_t*>(m);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(
      base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       d->Name != 0; ++d) {
    if (_stricmp(reinterpret_cast<char*>(base + d->Name), "kernel32.dll") != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<char*>(by_name->Name), "CreateThread") != 0) continue;
      DWORD old;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      slots->u1.Function = reinterpret_cast<decltype(slots->u1.Function)>(hook);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      return true;
    }
  }
  return false;
}

// Wine gives every thread at least 1 MiB whatever it asks for, so what is
// checked is what each thread asks the system for; the callbacks' deep work
// shows that the stack is there.
TEST_F(WindowsHost, ThreadsThatRunTheHostsCallbackReserveAMegabyte) {
  real_create_thread = &CreateThread;
  // tavik.dll loaded first, from the same place, so the plug-in finds this
  // one and its thread starts can be watched from the beginning.
  HMODULE device =
      LoadLibraryExW(folder_.file(device_dll).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  HMODULE m = LoadLibraryW(folder_.plugin().c_str());
  ASSERT_NE(device, nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(hook_create_thread(m, plugin_create_thread));
  ASSERT_TRUE(hook_create_thread(device, device_create_thread));
  deep_callbacks.store(true);
  const exports x = resolve(m);
  ASSERT_NO_FATAL_FAILURE(start_streaming(x));
  // A device fault: the watchdog's status call 108 does deep work too.
  using unplug_fn = void (*)();
  auto unplug = reinterpret_cast<unplug_fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(bridge_dll), "sim_unplug")));
  ASSERT_NE(unplug, nullptr);
  unplug();
  EXPECT_TRUE(eventually([] { return stops_requested.load() > 0; })) << "no status call 108";
  x.StopHW();
  x.CloseHW();
  deep_callbacks.store(false);

  const int plugin_threads = plugin_starts.count.load();
  EXPECT_EQ(plugin_threads, 2) << "the streaming thread and the watchdog";
  for (int i = 0; i < plugin_threads && i < 64; ++i) {
    EXPECT_GE(plugin_starts.reservation[i], host_code_stack) << "plug-in thread " << i;
    EXPECT_NE(plugin_starts.flags[i] & STACK_SIZE_PARAM_IS_A_RESERVATION, 0u);
  }
  EXPECT_GT(device_starts.count.load(), 0);
  for (int i = 0; i < device_starts.count.load() && i < 64; ++i)
    EXPECT_EQ(device_starts.reservation[i], library_stack) << "tavik.dll thread " << i;
  FreeLibrary(m);
  FreeLibrary(device);
}

// Two host threads calling start, stop, tune and rate at random for 10 s:
// each must come back, and the plug-in must close cleanly after.
TEST_F(WindowsHost, TwoHostThreadsStormTheLifecycleForTenSeconds) {
  HMODULE m = LoadLibraryW(folder_.plugin().c_str());
  ASSERT_NE(m, nullptr);
  const exports x = resolve(m);
  ASSERT_NO_FATAL_FAILURE(start_streaming(x));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<int> calls{0};
  auto storm = [&](unsigned seed) {
    while (std::chrono::steady_clock::now() < until) {
      seed = seed * 1103515245u + 12345u;
      switch ((seed >> 16) % 4) {
        case 0: x.StartHW64(lo_hz + (seed % 1000) * 1000); break;
        case 1: x.StopHW(); break;
        case 2: x.SetHWLO64(lo_hz + (seed % 5000) * 100); break;
        default: x.ExtIoSetSrate(static_cast<std::int32_t>((seed >> 8) % 8)); break;
      }
      calls.fetch_add(1);
    }
  };
  // A hang fails the run instead of stalling it.
  std::atomic<bool> finished{false};
  std::thread guard([&] {
    if (eventually([&] { return finished.load(); }, std::chrono::seconds(120))) return;
    std::fprintf(stderr, "the storm's calls did not come back\n");
    std::_Exit(1);
  });
  std::thread a(storm, 1u);
  std::thread b(storm, 2u);
  a.join();
  b.join();
  finished.store(true);
  guard.join();
  EXPECT_GT(calls.load(), 100);
  x.StopHW();
  x.CloseHW();
  FreeLibrary(m);
  EXPECT_TRUE(eventually([&] { return !loaded(folder_.plugin()); }));
}

}  // namespace
