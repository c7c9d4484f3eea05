// The plug-in's own window, driven as a user and a host would: the host
// shows it, the user picks values in it, the host hears of each change and
// reads it back, and closing the plug-in takes the window and its thread
// with it. Runs under a virtual X server (the test's ctest entry starts it).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "extio/extio_api.h"
#include "extio/window_ids.h"
#include "sim/sim_control.h"
#include "support/test_support.h"

namespace {

using test_support::eventually;

constexpr std::int64_t lo_hz = 100'000'000;
constexpr const char* receiver_serial = "7a5e00c0ffee4417";  // the emulator's receiver 0
constexpr std::chrono::seconds window_deadline{20};

std::wstring folder_of(const std::wstring& path) {
  return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring own_folder() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return folder_of(self);
}

// The build's bin folder, where the DLLs are made: the parent of this program's.
std::wstring bin_file(const wchar_t* name) { return folder_of(own_folder()) + L"\\" + name; }

struct exports {
  InitHW_fn InitHW;
  OpenHW_fn OpenHW;
  StartHW64_fn StartHW64;
  CloseHW_fn CloseHW;
  SetCallback_fn SetCallback;
  GetHWSR_fn GetHWSR;
  GetActualAttIdx_fn GetActualAttIdx;
  ExtIoGetActualMgcIdx_fn ExtIoGetActualMgcIdx;
  ExtIoGetSetting_fn ExtIoGetSetting;
  ExtIoSetSetting_fn ExtIoSetSetting;
  ShowGUI_fn ShowGUI;
  HideGUI_fn HideGUI;
  SwitchGUI_fn SwitchGUI;
};

template <typename Fn>
Fn symbol(HMODULE m, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

exports resolve(HMODULE m) {
  return {symbol<InitHW_fn>(m, "InitHW"),
          symbol<OpenHW_fn>(m, "OpenHW"),
          symbol<StartHW64_fn>(m, "StartHW64"),
          symbol<CloseHW_fn>(m, "CloseHW"),
          symbol<SetCallback_fn>(m, "SetCallback"),
          symbol<GetHWSR_fn>(m, "GetHWSR"),
          symbol<GetActualAttIdx_fn>(m, "GetActualAttIdx"),
          symbol<ExtIoGetActualMgcIdx_fn>(m, "ExtIoGetActualMgcIdx"),
          symbol<ExtIoGetSetting_fn>(m, "ExtIoGetSetting"),
          symbol<ExtIoSetSetting_fn>(m, "ExtIoSetSetting"),
          symbol<ShowGUI_fn>(m, "ShowGUI"),
          symbol<HideGUI_fn>(m, "HideGUI"),
          symbol<SwitchGUI_fn>(m, "SwitchGUI")};
}

// The status calls the host got, by code; the callback has no context
// argument, so the record is the program's.
std::atomic<int> status_calls[200];
// Set by a test: the host closes the plug-in from inside this status call.
std::atomic<int> close_on_status{0};
CloseHW_fn close_from_callback = nullptr;
std::atomic<bool> closed_in_callback{false};

void host_callback(std::int32_t count, std::int32_t status, float, void*) {
  if (count >= 0 || status < 0 || status >= 200) return;
  status_calls[status].fetch_add(1);
  if (status == close_on_status.load() && close_from_callback != nullptr) {
    close_from_callback();
    closed_in_callback.store(true);
  }
}

int threads_of_this_process() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  int n = 0;
  for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
    if (t.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}

HWND plugin_window() { return FindWindowA(EXTIO_WINDOW_CLASS, EXTIO_WINDOW_TITLE); }

BOOL CALLBACK count_ours(HWND w, LPARAM counted) {
  char name[64] = {};
  GetClassNameA(w, name, sizeof name);
  if (std::strcmp(name, EXTIO_WINDOW_CLASS) == 0) ++*reinterpret_cast<int*>(counted);
  return TRUE;
}

int windows_of_ours() {
  int n = 0;
  EnumWindows(count_ours, reinterpret_cast<LPARAM>(&n));
  return n;
}

std::string text_of(HWND dialog, int id) {
  char text[512] = {};
  GetDlgItemTextA(dialog, id, text, sizeof text);
  return text;
}

bool visible_window() {
  HWND w = plugin_window();
  return w != nullptr && IsWindowVisible(w);
}

// The window as a 24-bit .bmp, as the screen shows it (wine's PrintWindow
// draws no child controls).
bool save_bitmap(HWND w, const std::wstring& path) {
  RECT r;
  GetWindowRect(w, &r);
  const int width = r.right - r.left, height = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = height;  // bottom-up, as a .bmp keeps it
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP bmp = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bmp);
  SetForegroundWindow(w);
  RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  const bool drawn = BitBlt(mem, 0, 0, width, height, screen, r.left, r.top, SRCCOPY) != 0;
  GdiFlush();
  const DWORD row = ((static_cast<DWORD>(width) * 3 + 3) & ~3u);
  const DWORD image = row * static_cast<DWORD>(height);
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;  // "BM"
  fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
  fh.bfSize = fh.bfOffBits + image;
  bool written = false;
  if (FILE* f = _wfopen(path.c_str(), L"wb")) {
    written = std::fwrite(&fh, sizeof fh, 1, f) == 1 &&
              std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f) == 1 &&
              std::fwrite(bits, image, 1, f) == 1;
    std::fclose(f);
  }
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return drawn && written;
}

// What a user does: picks an entry in a combo box; the dialog hears of it
// as it does from the control itself.
void pick(HWND dialog, int id, int index) {
  HWND combo = GetDlgItem(dialog, id);
  SendMessageA(combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
}

// A copy of this program started only to bring up the wine session's desktop
// (below): before any test code runs it starts wine's explorer on the
// desktop, waits until explorer takes input, then makes one window and ends,
// its exit code telling whether it could.
constexpr const wchar_t* desktop_probe_variable = L"TAVIK_WINDOW_TEST_DESKTOP_PROBE";
constexpr DWORD desktop_deadline_ms = 120'000;
[[maybe_unused]] const bool desktop_probe_ran = [] {
  if (GetEnvironmentVariableW(desktop_probe_variable, nullptr, 0) == 0) return false;
  wchar_t explorer[MAX_PATH];
  GetSystemDirectoryW(explorer, MAX_PATH);
  std::wcscat(explorer, L"\\explorer.exe");
  std::wstring command = L"explorer.exe /desktop";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(explorer, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                     &pi)) {
    // At once when the desktop had its explorer already: this one then leaves.
    WaitForInputIdle(pi.hProcess, desktop_deadline_ms);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  HWND w =
      CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  std::_Exit(w != nullptr ? 0 : 1);
}();

// Whether a copy of this program, in this wine session, could bring up the
// desktop and make a window there.
bool the_desktop_is_up() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\"";
  SetEnvironmentVariableW(desktop_probe_variable, L"1");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const bool started = CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &si, &pi) != 0;
  SetEnvironmentVariableW(desktop_probe_variable, nullptr);
  if (!started) return false;
  DWORD code = 1;
  if (WaitForSingleObject(pi.hProcess, 2 * desktop_deadline_ms) == WAIT_OBJECT_0)
    GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code == 0;
}

// Wine as this program needs it, set up before the first window.
//
// Wine hands a captioned window to the X window manager and, when it is
// hidden or destroyed, waits up to 2 s for the manager to confirm; the
// virtual X server the test runs under has none. This program's windows are
// therefore left unmanaged (wine then draws their frames itself), set
// before wine's X driver reads its options at the first window.
//
// A wine program draws its windows through the display driver that the
// desktop of its session (wine's explorer) loaded. The first program of a
// session to need the desktop starts explorer and waits up to 10 s for it
// to take input; a program that finds the desktop not yet up, or that gave
// up on it, has no display driver for the rest of its life, and none of its
// windows is ever made. Wine's menu builder, which every new session starts,
// would race this program for it (the test's entry turns it off). So a copy
// of this program brings the desktop up first, with no 10 s limit, and this
// program makes its first window only once a copy could; the desktop then
// stays for this program, which keeps the session alive.
class WineSessionWithADesktop : public ::testing::Environment {
public:
  void SetUp() override {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return;
    RegSetKeyValueW(HKEY_CURRENT_USER,
                    L"Software\\Wine\\AppDefaults\\windows_window_test.exe\\X11 Driver", L"Managed",
                    REG_SZ, L"N", 2 * sizeof(wchar_t));
    if (!eventually(the_desktop_is_up, std::chrono::milliseconds(desktop_deadline_ms))) {
      std::fprintf(stderr, "the wine session's desktop did not come up: no window can be made\n");
      std::_Exit(1);
    }
  }
};
const auto* const wine_session_with_a_desktop =
    ::testing::AddGlobalTestEnvironment(new WineSessionWithADesktop);

class PluginWindow : public ::testing::Test {
protected:
  void SetUp() override {
    for (auto& c : status_calls) c.store(0);
    close_on_status.store(0);
    close_from_callback = nullptr;
    closed_in_callback.store(false);
    threads_at_start_ = threads_of_this_process();
    // Loaded first, so that tavik.dll binds this one and the test can read
    // what the receiver was told.
    bridge_ = LoadLibraryW(bin_file(L"FTD3XX.dll").c_str());
    ASSERT_NE(bridge_, nullptr);
    symbol<void (*)()>(bridge_, "sim_reset")();
    receiver_state_ = symbol<void (*)(sim_receiver_state*)>(bridge_, "sim_get_receiver_state");
    ASSERT_NE(receiver_state_, nullptr);
    // A hang fails the run instead of stalling it.
    guard_ = std::thread([this] {
      if (eventually([this] { return finished_.load(); }, std::chrono::seconds(240))) return;
      std::fprintf(stderr, "the window test hung\n");
      std::_Exit(1);
    });
  }
  void TearDown() override {
    finished_.store(true);
    guard_.join();
    if (bridge_ != nullptr) FreeLibrary(bridge_);
  }

  HMODULE load() {
    HMODULE m = LoadLibraryW(bin_file(L"ExtIO_tavik.dll").c_str());
    EXPECT_NE(m, nullptr) << "error " << GetLastError();
    return m;
  }

  // Loads the plug-in, opens and starts the receiver, and shows the window.
  void load_and_show(HMODULE& m, exports& x);

  sim_receiver_state receiver() {
    sim_receiver_state s{};
    receiver_state_(&s);
    return s;
  }

  HMODULE bridge_ = nullptr;
  void (*receiver_state_)(sim_receiver_state*) = nullptr;
  int threads_at_start_ = 0;
  std::atomic<bool> finished_{false};
  std::thread guard_;
};

void open_and_start(const exports& x) {
  char name[16] = {}, model[16] = {};
  std::int32_t type = 0;
  ASSERT_TRUE(x.InitHW(name, model, &type));
  x.SetCallback(host_callback);
  ASSERT_TRUE(x.OpenHW()) << "no receiver opened";
  ASSERT_EQ(x.StartHW64(lo_hz), 4096);
}

void PluginWindow::load_and_show(HMODULE& m, exports& x) {
  m = load();
  ASSERT_NE(m, nullptr);
  x = resolve(m);
  ASSERT_NE(x.ShowGUI, nullptr);
  ASSERT_NO_FATAL_FAILURE(open_and_start(x));
  x.ShowGUI();
  ASSERT_TRUE(eventually(visible_window, window_deadline)) << "the window did not show";
}

TEST_F(PluginWindow, ShowsTheReceiverAndItsStreamAndChangesItAsTheHostWould) {
  HMODULE m = nullptr;
  exports x{};
  ASSERT_NO_FATAL_FAILURE(load_and_show(m, x));
  HWND w = plugin_window();
  EXPECT_NE(text_of(w, IDC_RECEIVER).find(receiver_serial), std::string::npos)
      << text_of(w, IDC_RECEIVER);
  EXPECT_NE(text_of(w, IDC_VERSIONS).find("D3XX driver 1.3.10"), std::string::npos)
      << text_of(w, IDC_VERSIONS);
  // The emulated bridge's versions must not pass for FTDI's.
  EXPECT_NE(text_of(w, IDC_VERSIONS).find("EMULATED D3XX driver 1.3.10, library 1.3.8"),
            std::string::npos)
      << text_of(w, IDC_VERSIONS);
  EXPECT_EQ(text_of(w, IDC_LINK), "USB 3 (SuperSpeed)");
  // 625 kS/s, four bytes a sample: 2.5 MB/s once a second has been measured.
  EXPECT_TRUE(eventually(
      [&] {
        unsigned long long rate = 0, lost = 1;
        return std::sscanf(text_of(w, IDC_STATUS).c_str(),
                           "Streaming: %llu bytes/s, %llu samples lost since the start.", &rate,
                           &lost) == 2 &&
               rate > 1'000'000 && lost == 0;
      },
      window_deadline))
      << text_of(w, IDC_STATUS);
  EXPECT_TRUE(save_bitmap(w, own_folder() + L"\\extio-window.bmp"));

  struct control_case {
    int id;
    int index;
    int status;
    std::int32_t (*host_reads)(const exports&);
    bool (*receiver_has)(const sim_receiver_state&);
  };
  const control_case cases[] = {
      {IDC_RATE, 3, EXTIO_STATUS_RATE_CHANGED,
       [](const exports& e) { return static_cast<std::int32_t>(e.GetHWSR()); },
       [](const sim_receiver_state& s) { return s.sample_rate_hz == 2'500'000; }},
      // Attenuator entry 1 is -20 dB: 20 dB of attenuation, no gain stage.
      {IDC_ATTENUATOR, 1, EXTIO_STATUS_ATT_CHANGED,
       [](const exports& e) { return e.GetActualAttIdx(); },
       [](const sim_receiver_state& s) { return s.attenuation == 20 && s.gain_stage == 0xFF; }},
      {IDC_GAIN, 3, EXTIO_STATUS_GAIN_CHANGED,
       [](const exports& e) { return e.ExtIoGetActualMgcIdx(); },
       [](const sim_receiver_state& s) { return s.gain == 30; }},
  };
  const std::int32_t expected_reads[] = {2'500'000, 1, 3};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const control_case& c = cases[i];
    SCOPED_TRACE(c.id);
    const int before = status_calls[c.status].load();
    pick(w, c.id, c.index);
    EXPECT_TRUE(eventually([&] { return status_calls[c.status].load() == before + 1; }));
    EXPECT_EQ(c.host_reads(x), expected_reads[i]);
    EXPECT_TRUE(eventually([&] { return c.receiver_has(receiver()); }, window_deadline));
  }

  x.HideGUI();
  EXPECT_TRUE(eventually([] { return !visible_window(); }, window_deadline));
  x.SwitchGUI();
  EXPECT_TRUE(eventually(visible_window, window_deadline));
  x.SwitchGUI();
  EXPECT_TRUE(eventually([] { return !visible_window(); }, window_deadline));
  x.CloseHW();
  EXPECT_EQ(windows_of_ours(), 0);
  FreeLibrary(m);
}

// The I/Q order the host restored shows in the window and is changed there.
// Back to Q first, a host that honours status calls is told again with 135;
// I first tells it nothing.
TEST_F(PluginWindow, ShowsTheIQOrderAndChangesIt) {
  HMODULE m = load();
  ASSERT_NE(m, nullptr);
  exports x = resolve(m);
  x.ExtIoSetSetting(7, "I first");
  ASSERT_NO_FATAL_FAILURE(open_and_start(x));
  EXPECT_EQ(status_calls[EXTIO_STATUS_Q_FIRST].load(), 0) << "OpenHW said Q first";
  x.ShowGUI();
  ASSERT_TRUE(eventually(visible_window, window_deadline)) << "the window did not show";
  HWND w = plugin_window();
  const auto shown = [&] { return SendDlgItemMessageA(w, IDC_IQ_ORDER, CB_GETCURSEL, 0, 0); };
  const auto setting = [&] {
    char name[1024] = {}, value[1024] = {};
    return x.ExtIoGetSetting(7, name, value) == 0 ? std::string(value) : std::string("(none)");
  };
  EXPECT_EQ(shown(), 1);
  struct order_case {
    int index;
    const char* setting;
    int told;  // status calls 135 the host has had by then
  };
  const order_case cases[] = {{0, "Q first", 1}, {1, "I first", 1}, {0, "Q first", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    pick(w, IDC_IQ_ORDER, c.index);
    EXPECT_EQ(setting(), c.setting);
    EXPECT_TRUE(eventually([&] { return status_calls[EXTIO_STATUS_Q_FIRST].load() == c.told; },
                           window_deadline));
  }
  x.CloseHW();
  EXPECT_EQ(windows_of_ours(), 0);
  FreeLibrary(m);
}

TEST_F(PluginWindow, BeforeAnyOpenShowsThatNoReceiverIsOpen) {
  HMODULE m = load();
  ASSERT_NE(m, nullptr);
  const exports x = resolve(m);
  x.HideGUI();  // nothing to hide: no window is made for it
  EXPECT_EQ(windows_of_ours(), 0);
  x.ShowGUI();
  ASSERT_TRUE(eventually(visible_window, window_deadline));
  EXPECT_EQ(text_of(plugin_window(), IDC_RECEIVER), "no receiver open");
  EXPECT_EQ(text_of(plugin_window(), IDC_STATUS), "No receiver open.");
  x.CloseHW();
  EXPECT_EQ(windows_of_ours(), 0);
  FreeLibrary(m);
}

TEST_F(PluginWindow, TwentyShowsClosesAndUnloadsLeaveNoWindowAndNoThread) {
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    HMODULE m = nullptr;
    exports x{};
    ASSERT_NO_FATAL_FAILURE(load_and_show(m, x));
    x.CloseHW();
    // CloseHW has ended the window and joined its thread.
    EXPECT_EQ(windows_of_ours(), 0);
    FreeLibrary(m);
  }
  EXPECT_EQ(GetModuleHandleW(bin_file(L"ExtIO_tavik.dll").c_str()), nullptr);
  EXPECT_TRUE(eventually([&] { return threads_of_this_process() <= threads_at_start_ + 1; },
                         window_deadline))
      << threads_of_this_process() << " threads, " << threads_at_start_
      << " at the start (and the guard's)";
}

// The host closes the plug-in from inside the status call the window made
// after a change, then unloads it: the window's thread cannot be joined from
// itself, so it ends by itself, with the plug-in's code kept in place until
// it has.
TEST_F(PluginWindow, ACloseFromInsideTheWindowsStatusCallThenAnUnload) {
  HMODULE m = nullptr;
  exports x{};
  ASSERT_NO_FATAL_FAILURE(load_and_show(m, x));
  close_from_callback = x.CloseHW;
  close_on_status.store(EXTIO_STATUS_RATE_CHANGED);
  // Posted: the test's thread must not wait for the window's here.
  HWND w = plugin_window();
  HWND combo = GetDlgItem(w, IDC_RATE);
  SendMessageA(combo, CB_SETCURSEL, 4, 0);
  PostMessageA(w, WM_COMMAND, MAKEWPARAM(IDC_RATE, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
  // The host unloads the plug-in once its CloseHW has come back.
  ASSERT_TRUE(eventually([] { return closed_in_callback.load(); }, window_deadline));
  FreeLibrary(m);
  EXPECT_TRUE(eventually([] { return windows_of_ours() == 0; }, window_deadline));
  EXPECT_TRUE(
      eventually([&] { return GetModuleHandleW(bin_file(L"ExtIO_tavik.dll").c_str()) == nullptr; },
                 window_deadline))
      << "the plug-in stays loaded once its window's thread has ended";
  EXPECT_TRUE(eventually([&] { return threads_of_this_process() <= threads_at_start_ + 1; },
                         window_deadline));
}

// Eight host threads show, hide and switch the window while the host's main
// thread closes, reopens and restarts the plug-in: every CloseHW comes back,
// and once the last one has, the unload leaves nothing of the plug-in.
TEST_F(PluginWindow, ShowsHidesAndSwitchesFromEightThreadsWhileTheHostClosesAndReopens) {
  constexpr int window_threads = 8;
  constexpr int rounds = 20;
  constexpr std::chrono::seconds storm_deadline{90};
  HMODULE m = nullptr;
  exports x{};
  ASSERT_NO_FATAL_FAILURE(load_and_show(m, x));
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < window_threads; ++t)
    users.emplace_back([&, t] {
      const ShowGUI_fn calls[] = {x.ShowGUI, x.HideGUI, x.SwitchGUI};
      for (unsigned i = static_cast<unsigned>(t); !stop.load(); ++i) calls[i % std::size(calls)]();
    });
  std::atomic<int> rounds_done{0};
  std::thread host([&] {
    char name[16] = {}, model[16] = {};
    std::int32_t type = 0;
    for (int round = 0; round < rounds; ++round) {
      x.CloseHW();
      x.InitHW(name, model, &type);
      x.StartHW64(lo_hz);
      rounds_done.fetch_add(1);
    }
  });
  if (!eventually([&] { return rounds_done.load() == rounds; }, storm_deadline)) {
    std::fprintf(stderr, "CloseHW hung in round %d of %d while other threads showed the window\n",
                 rounds_done.load() + 1, rounds);
    std::_Exit(1);
  }
  host.join();
  stop.store(true);
  for (auto& u : users) u.join();
  x.CloseHW();
  EXPECT_EQ(windows_of_ours(), 0);
  FreeLibrary(m);
  EXPECT_EQ(GetModuleHandleW(bin_file(L"ExtIO_tavik.dll").c_str()), nullptr);
}

// A show or a switch after CloseHW makes no window, until the plug-in is
// opened again, so a host that unloads the plug-in after CloseHW takes all
// of it: no window, no thread, the DLL unmapped.
TEST_F(PluginWindow, AfterCloseNoWindowIsMadeUntilTheNextOpenSoTheUnloadTakesEverything) {
  HMODULE m = nullptr;
  exports x{};
  ASSERT_NO_FATAL_FAILURE(load_and_show(m, x));
  x.CloseHW();
  x.ShowGUI();
  x.SwitchGUI();
  EXPECT_EQ(windows_of_ours(), 0);
  // Opened again, the plug-in shows its window as before.
  char name[16] = {}, model[16] = {};
  std::int32_t type = 0;
  ASSERT_TRUE(x.InitHW(name, model, &type));
  x.ShowGUI();
  EXPECT_TRUE(eventually(visible_window, window_deadline)) << "no window after the reopen";
  x.CloseHW();
  x.ShowGUI();
  EXPECT_EQ(windows_of_ours(), 0);
  FreeLibrary(m);
  EXPECT_EQ(windows_of_ours(), 0);
  EXPECT_EQ(GetModuleHandleW(bin_file(L"ExtIO_tavik.dll").c_str()), nullptr)
      << "the plug-in stays loaded after its unload";
  EXPECT_TRUE(eventually([&] { return threads_of_this_process() <= threads_at_start_ + 1; },
                         window_deadline))
      << threads_of_this_process() << " threads, " << threads_at_start_
      << " at the start (and the guard's)";
}

// The window's thread, held in a message of the test's, as wine holds it for
// up to 2 s at each hide when it waits for a window manager; the dialog's
// changes of visibility are counted meanwhile.
struct held_dialog {
  static constexpr UINT msg_hold = WM_APP + 100;
  static inline WNDPROC dialog_proc = nullptr;
  static inline HANDLE release = nullptr;
  static inline std::atomic<bool> held{false};
  static inline std::atomic<int> visibility_changes{0};

  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == msg_hold) {
      held.store(true);
      WaitForSingleObject(release, 60'000);
      return 0;
    }
    if (msg == WM_SHOWWINDOW) visibility_changes.fetch_add(1);
    return CallWindowProcW(dialog_proc, w, msg, wp, lp);
  }

  // Takes the dialog's messages first and holds its thread.
  static void hold(HWND w) {
    release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    held.store(false);
    visibility_changes.store(0);
    dialog_proc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&proc)));
    PostMessageW(w, msg_hold, 0, 0);
  }
};

// Shows and hides that queue up while the window's thread is busy are not
// worked through one by one, least of all by a close: CloseHW does not wait
// for them, the window goes with at most the last of them applied.
TEST_F(PluginWindow, ShowsAndHidesQueuedBehindABusyWindowAreDroppedAtClose) {
  constexpr int pairs = 100;
  HMODULE m = nullptr;
  exports x{};
  ASSERT_NO_FATAL_FAILURE(load_and_show(m, x));
  held_dialog::hold(plugin_window());
  ASSERT_TRUE(eventually([] { return held_dialog::held.load(); }, window_deadline));
  for (int i = 0; i < pairs; ++i) {
    x.ShowGUI();
    x.HideGUI();
  }
  std::atomic<bool> closed{false};
  std::thread host([&] {
    x.CloseHW();
    closed.store(true);
  });
  SetEvent(held_dialog::release);
  const bool returned = eventually([&] { return closed.load(); }, window_deadline);
  if (!returned) {
    std::fprintf(stderr, "CloseHW did not come back\n");
    std::_Exit(1);
  }
  host.join();
  CloseHandle(held_dialog::release);
  // At most the one hide they come to, and the hide of the window's end.
  EXPECT_LE(held_dialog::visibility_changes.load(), 2)
      << "the window worked through the shows and hides queued before the close";
  EXPECT_EQ(windows_of_ours(), 0);
  FreeLibrary(m);
}

}  // namespace
