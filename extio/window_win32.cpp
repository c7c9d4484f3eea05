// The plug-in's window on Windows: a modeless dialog made from the resource
// in window.rc, on a thread of its own with its own message loop, since
// hosts differ in whether and how they pump messages. The host's threads
// only hand it changes (show, hide, end) and never wait for it with the
// window's lock held; the window reads the plug-in's state
// once a second and changes it through the helpers the exports use, under
// the same lock, then makes the status call with no lock held. It is the
// one part of the plug-in that speaks to the window system, so it includes
// <windows.h> itself.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

#include "extio/plugin.h"
#include "extio/window.h"
#include "extio/window_ids.h"

namespace extio {

namespace {

constexpr UINT msg_wake = WM_APP + 1;  // a change of visibility is pending
constexpr UINT msg_end = WM_APP + 2;
constexpr UINT_PTR refresh_timer = 1;
constexpr UINT refresh_period_ms = 1000;
constexpr ULONGLONG min_rate_span_ms = 900;
constexpr std::size_t max_listed = 16;

// What the host's shows, hides and switches ask of the window's visibility.
// A run of them composes into one, so that however many come while the
// window's thread is busy (a hide may take wine 2 s), it works through one.
enum class visibility_change : std::uint8_t { none, show, hide, toggle };

visibility_change then(visibility_change first, visibility_change next) {
  using enum visibility_change;
  if (next != toggle) return next == none ? first : next;
  switch (first) {
    case none: return toggle;
    case show: return hide;
    case hide: return show;
    case toggle: return none;
  }
  return none;
}

// One window's thread. Whoever joins the thread frees it, or the thread
// itself when it was let go.
struct window_run {
  os::thread* handle = nullptr;
  std::atomic<std::uint64_t> thread_id{0};  // from the thread's first step
  // Under window.lock.
  HWND dialog = nullptr;  // from its creation until its thread's loop is over
  bool ending = false;    // end_window has taken it: its dialog goes, nothing else is done
  bool finished = false;  // past its loop: joining it waits for nobody
  bool let_go = false;    // nobody joins it: it releases its handle as its last step

  // On the window's thread only.
  const sdr_handle* lists_of = nullptr;  // the device whose lists the combos hold
  bool lists_filled = false;
  std::uint64_t last_bytes = 0;
  ULONGLONG last_tick = 0;
  std::uint64_t bytes_per_second = 0;
  char serials[max_listed][SDR_TEXT_LEN] = {};
  std::uint32_t serial_count = 0;
};

// The plug-in's window: one at a time, besides any that were let go and are
// ending. Nobody waits for a thread while holding the lock, and the window's
// thread takes it only for short steps, so every export may be called from
// any thread at any time.
struct window_state {
  ticket_lock lock;
  // Under lock.
  window_run* run = nullptr;  // the window's thread, until end_window takes it
  visibility_change pending = visibility_change::none;
  bool wake_posted = false;  // a msg_wake is queued that will take `pending`
  bool closed = false;       // CloseHW came: no window until the plug-in is opened again
};

constinit window_state window{};

HINSTANCE own_module() {
  HMODULE m = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&own_module), &m);
  return m;
}

// The run whose dialog d is, kept with the dialog from its creation.
window_run& run_of(HWND d) {
  return *reinterpret_cast<window_run*>(GetWindowLongPtrW(d, DWLP_USER));
}

void set_text(HWND d, int id, const char* text) {
  char old[256];
  GetDlgItemTextA(d, id, old, sizeof old);
  if (std::strcmp(old, text) != 0) SetDlgItemTextA(d, id, text);  // no flicker each second
}

void version_text(char* out, std::size_t size, const tavik_version& v) {
  if (v.major == 0 && v.minor == 0 && v.build == 0)
    std::snprintf(out, size, "not known");
  else
    std::snprintf(out, size, "%u.%u.%u", v.major, v.minor, v.build);
}

void rate_text(char* out, std::size_t size, std::uint32_t hz) {
  if (hz >= 1'000'000)
    std::snprintf(out, size, "%g MS/s", hz / 1e6);
  else
    std::snprintf(out, size, "%g kS/s", hz / 1e3);
}

void add_entry(HWND d, int id, const char* text) {
  SendDlgItemMessageA(d, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

void select_entry(HWND d, int id, std::int32_t index) {
  HWND combo = GetDlgItem(d, id);
  // Not while the user is choosing in it.
  if (SendMessageA(combo, CB_GETDROPPEDSTATE, 0, 0) != 0) return;
  if (SendMessageA(combo, CB_GETCURSEL, 0, 0) != index) SendMessageA(combo, CB_SETCURSEL, index, 0);
}

// What one refresh shows, taken under state_lock in one piece.
struct snapshot {
  bool device = false;
  bool library = false;  // the device library is loaded: its versions are known
  bool streaming = false;
  const sdr_handle* handle = nullptr;
  char name[SDR_TEXT_LEN] = {};
  char serial[SDR_TEXT_LEN] = {};
  char chosen[SDR_TEXT_LEN] = {};
  tavik_info info{};
  std::int32_t rate_index = 0, att_index = 0, mgc_index = 0, centi_ppm = 0;
  bool i_first = false;
  // The lists.
  std::int32_t att_count = 0, gain_entries = 0;
  float att_db[attenuator_count] = {};
  float gain_db[extio::gain_count] = {};
  double rate_hz[sample_rate_count] = {};
};

void take_snapshot(snapshot& s) {
  lock_scope hold(plugin.state_lock);
  s.device = has_device();
  s.streaming = plugin.streaming != nullptr;
  s.rate_index = plugin.sample_rate_index.load();
  s.att_index = plugin.att_index.load();
  s.mgc_index = plugin.mgc_index.load();
  s.centi_ppm = plugin.correction_centi_ppm.load();
  s.i_first = plugin.i_first.load();
  std::memcpy(s.chosen, plugin.receiver_serial, sizeof s.chosen);
  auto info = reinterpret_cast<decltype(&tavik_get_info)>(device_library_call("tavik_get_info"));
  s.library = info != nullptr;
  if (s.device) {
    const sdr_handle* h = plugin.handle.load();
    s.handle = h;
    std::memcpy(s.name, h->name, sizeof s.name);
    std::memcpy(s.serial, h->serial, sizeof s.serial);
    s.name[SDR_TEXT_LEN - 1] = s.serial[SDR_TEXT_LEN - 1] = '\0';
    if (info != nullptr) info(h, &s.info);
    // The lists as the host reads them, entry by entry until one is refused.
    for (std::int32_t i = 0; i < sample_rate_count; ++i)
      get_sample_rate(i, &s.rate_hz[static_cast<std::size_t>(i)]);
    while (s.att_count < attenuator_count &&
           get_attenuator(s.att_count, &s.att_db[static_cast<std::size_t>(s.att_count)]) == 0)
      ++s.att_count;
    while (s.gain_entries < gain_count &&
           get_mgc(s.gain_entries, &s.gain_db[static_cast<std::size_t>(s.gain_entries)]) == 0)
      ++s.gain_entries;
  } else if (info != nullptr) {
    info(nullptr, &s.info);
  }
}

void fill_lists(HWND d, const snapshot& s) {
  window_run& run = run_of(d);
  for (int id : {IDC_RATE, IDC_ATTENUATOR, IDC_GAIN})
    SendDlgItemMessageA(d, id, CB_RESETCONTENT, 0, 0);
  char text[64];
  if (s.device) {
    for (double hz : s.rate_hz) {
      rate_text(text, sizeof text, static_cast<std::uint32_t>(hz));
      add_entry(d, IDC_RATE, text);
    }
    for (std::int32_t i = 0; i < s.att_count; ++i) {
      std::snprintf(text, sizeof text, "%g dB", s.att_db[static_cast<std::size_t>(i)]);
      add_entry(d, IDC_ATTENUATOR, text);
    }
    for (std::int32_t i = 0; i < s.gain_entries; ++i) {
      std::snprintf(text, sizeof text, "%g dB", s.gain_db[static_cast<std::size_t>(i)]);
      add_entry(d, IDC_GAIN, text);
    }
  }
  for (int id : {IDC_RATE, IDC_ATTENUATOR, IDC_GAIN}) EnableWindow(GetDlgItem(d, id), s.device);
  run.lists_of = s.handle;
  run.lists_filled = true;
}

void fill_chooser(HWND d, const snapshot& s) {
  window_run& run = run_of(d);
  HWND combo = GetDlgItem(d, IDC_CHOOSER);
  if (SendMessageA(combo, CB_GETDROPPEDSTATE, 0, 0) != 0) return;
  SendMessageA(combo, CB_RESETCONTENT, 0, 0);
  add_entry(d, IDC_CHOOSER, "first free receiver");
  // The choice, the receiver open now and those found free, each once.
  const char* known[2 + max_listed] = {s.chosen, s.serial};
  std::size_t count = 2;
  for (std::uint32_t i = 0; i < run.serial_count && i < max_listed; ++i)
    known[count++] = run.serials[i];
  for (std::size_t i = 0; i < count; ++i) {
    if (known[i][0] == '\0' || SendMessageA(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                            reinterpret_cast<LPARAM>(known[i])) != CB_ERR)
      continue;
    add_entry(d, IDC_CHOOSER, known[i]);
  }
  LRESULT at = 0;
  if (s.chosen[0] != '\0')
    at = SendMessageA(combo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                      reinterpret_cast<LPARAM>(s.chosen));
  SendMessageA(combo, CB_SETCURSEL, at == CB_ERR ? 0 : at, 0);
}

// The receiver open, the versions and the link.
void show_receiver(HWND d, const snapshot& s) {
  char text[256];
  if (s.device)
    std::snprintf(text, sizeof text, "%s, serial %s", s.name, s.serial);
  else
    std::snprintf(text, sizeof text, "no receiver open");
  set_text(d, IDC_RECEIVER, text);

  if (s.library) {
    char lib[32], driver[32], d3xx[32];
    version_text(lib, sizeof lib, s.info.library);
    version_text(driver, sizeof driver, s.info.d3xx_driver);
    version_text(d3xx, sizeof d3xx, s.info.d3xx_library);
    // The word comes first, where the line's width cannot cut it off.
    if (s.info.d3xx_emulated != 0)
      std::snprintf(text, sizeof text, "tavik %s, EMULATED D3XX driver %s, library %s", lib, driver,
                    d3xx);
    else
      std::snprintf(text, sizeof text, "tavik %s, D3XX driver %s, D3XX library %s", lib, driver,
                    d3xx);
  } else {
    std::snprintf(text, sizeof text, "known once the receiver is opened");
  }
  set_text(d, IDC_VERSIONS, text);

  const char* link = "not known";
  if (!s.device) link = "-";
  if (s.info.usb_generation == 3) link = "USB 3 (SuperSpeed)";
  if (s.info.usb_generation == 2) link = "USB 2 (high speed)";
  set_text(d, IDC_LINK, link);
}

// What the controls hold, where the user is not changing it.
void show_choices(HWND d, const snapshot& s) {
  if (s.device) {
    select_entry(d, IDC_RATE, s.rate_index);
    select_entry(d, IDC_ATTENUATOR, s.att_index);
    select_entry(d, IDC_GAIN, s.mgc_index);
  }
  if (GetFocus() != GetDlgItem(d, IDC_PPM)) {
    char text[64];
    tavik::centi_ppm_text(text, sizeof text, s.centi_ppm);
    set_text(d, IDC_PPM, text);
  }
  select_entry(d, IDC_IQ_ORDER, s.i_first ? 1 : 0);
  fill_chooser(d, s);
}

// Bytes per second over about a second: the stream comes in reads of
// 16 KiB, which a shorter span would show as bursts.
void show_stream(HWND d, const snapshot& s) {
  window_run& run = run_of(d);
  const ULONGLONG now = GetTickCount64();
  if (s.info.stream_bytes < run.last_bytes) run.last_bytes = 0;  // a new start
  if (run.last_tick == 0) {
    run.last_tick = now;
    run.last_bytes = s.info.stream_bytes;
  } else if (now - run.last_tick >= min_rate_span_ms) {
    run.bytes_per_second = (s.info.stream_bytes - run.last_bytes) * 1000 / (now - run.last_tick);
    run.last_bytes = s.info.stream_bytes;
    run.last_tick = now;
  }
  char text[256];
  if (!s.device)
    std::snprintf(text, sizeof text, "No receiver open.");
  else
    std::snprintf(text, sizeof text, "%s: %llu bytes/s, %llu samples lost since the start.",
                  s.streaming ? "Streaming" : "Stopped",
                  static_cast<unsigned long long>(s.streaming ? run.bytes_per_second : 0),
                  static_cast<unsigned long long>(s.info.stream_bytes_lost / bytes_per_sample));
  set_text(d, IDC_STATUS, text);
}

void refresh(HWND d) {
  const window_run& run = run_of(d);
  snapshot s;
  take_snapshot(s);
  if (!run.lists_filled || run.lists_of != s.handle) fill_lists(d, s);
  show_receiver(d, s);
  show_choices(d, s);
  show_stream(d, s);
}

// A change the user made: the export's helper under state_lock, then the
// host's status call with no lock held.
template <typename Fn>
void change(Fn&& fn, std::int32_t status) {
  std::int32_t result;
  {
    lock_scope hold(plugin.state_lock);
    result = fn();
  }
  if (result == 0 && status != 0) status_call(status);
}

void choose_receiver(HWND d) {
  const LRESULT at = SendDlgItemMessageA(d, IDC_CHOOSER, CB_GETCURSEL, 0, 0);
  char serial[SDR_TEXT_LEN] = {};
  if (at > 0)
    SendDlgItemMessageA(d, IDC_CHOOSER, CB_GETLBTEXT, at, reinterpret_cast<LPARAM>(serial));
  bool lo_moved = false;
  set_setting(setting::receiver_serial, serial, lo_moved);
}

// Asks the free receivers for their serial numbers; no open may overlap it.
void find_receivers(HWND d) {
  window_run& run = run_of(d);
  {
    lock_scope lifecycle(plugin.lifecycle_lock);
    lock_scope hold(plugin.state_lock);
    auto list = reinterpret_cast<decltype(&tavik_list_receivers)>(
        device_library_call("tavik_list_receivers"));
    run.serial_count = list != nullptr ? list(run.serials, max_listed) : 0;
  }
  refresh(d);
}

// The I/Q order list's entries, by index, as the setting's texts.
constexpr const char* order_entries[] = {"Q first", "I first"};

void fill_order_list(HWND d) {
  for (const char* text : order_entries) add_entry(d, IDC_IQ_ORDER, text);
}

// A host that honours status calls is told again when the samples go back
// to Q first; for I first there is nothing to tell it.
void choose_order(std::int32_t index) {
  bool lo_moved = false;
  set_setting(setting::iq_order, order_entries[index], lo_moved);
  if (index == 0) status_call(EXTIO_STATUS_Q_FIRST);
}

void set_correction(HWND d) {
  char text[64] = {};
  GetDlgItemTextA(d, IDC_PPM, text, sizeof text);
  bool lo_moved = false;  // the host's LO does not change with the correction
  set_setting(setting::correction, text, lo_moved);
  SetFocus(GetDlgItem(d, IDC_RATE));
  refresh(d);
}

void on_command(HWND d, int id, int code) {
  if (code == CBN_SELCHANGE) {
    const auto index = static_cast<std::int32_t>(SendDlgItemMessageA(d, id, CB_GETCURSEL, 0, 0));
    if (index < 0) return;
    switch (id) {
      case IDC_RATE:
        change([&] { return set_sample_rate(index); }, EXTIO_STATUS_RATE_CHANGED);
        break;
      case IDC_ATTENUATOR:
        change([&] { return set_attenuator(index); }, EXTIO_STATUS_ATT_CHANGED);
        break;
      case IDC_GAIN: change([&] { return set_mgc(index); }, EXTIO_STATUS_GAIN_CHANGED); break;
      case IDC_CHOOSER: choose_receiver(d); break;
      case IDC_IQ_ORDER:
        if (index < static_cast<std::int32_t>(std::size(order_entries))) choose_order(index);
        break;
      default: break;
    }
    return;
  }
  if (code != BN_CLICKED) return;
  switch (id) {
    case IDC_PPM_SET:
    case IDOK: set_correction(d); break;  // Enter in the correction's field
    case IDC_FIND: find_receivers(d); break;
    case IDCANCEL: ShowWindow(d, SW_HIDE); break;  // Escape
    default: break;
  }
}

// Applies what the host asked for since the last wake, unless the window is
// ending: then shows and hides still pending are dropped, so that a close
// never waits for them.
void take_pending(HWND d) {
  window_run& run = run_of(d);
  visibility_change change;
  {
    lock_scope hold(window.lock);
    if (run.ending) return;  // what is pending now is a newer window's
    window.wake_posted = false;
    change = window.pending;
    window.pending = visibility_change::none;
  }
  const bool show = change == visibility_change::show ||
                    (change == visibility_change::toggle && !IsWindowVisible(d));
  if (show) {
    refresh(d);
    ShowWindow(d, SW_SHOW);
    if (change == visibility_change::show) SetForegroundWindow(d);
  } else if (change != visibility_change::none) {
    ShowWindow(d, SW_HIDE);
  }
}

INT_PTR CALLBACK dialog_proc(HWND d, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(d, DWLP_USER, lp);  // the window_run
      fill_order_list(d);
      refresh(d);
      SetTimer(d, refresh_timer, refresh_period_ms, nullptr);
      return TRUE;
    case WM_TIMER:
      if (wp == refresh_timer && IsWindowVisible(d)) refresh(d);
      return TRUE;
    case WM_COMMAND: on_command(d, LOWORD(wp), HIWORD(wp)); return TRUE;
    case WM_CLOSE: ShowWindow(d, SW_HIDE); return TRUE;  // the host's HideGUI, by the user
    case msg_wake: take_pending(d); return TRUE;
    case msg_end: DestroyWindow(d); return TRUE;
    case WM_DESTROY:
      KillTimer(d, refresh_timer);
      PostQuitMessage(0);
      return TRUE;
    default: return FALSE;
  }
}

constexpr const wchar_t window_class[] = L"" EXTIO_WINDOW_CLASS;

// The dialog's own class, so that a host (and a test) can find the window
// by it; a let-go thread of an earlier window may still hold it.
void register_window_class(HINSTANCE module) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefDlgProcW;
  wc.cbWndExtra = DLGWINDOWEXTRA;
  wc.hInstance = module;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = window_class;
  RegisterClassExW(&wc);
}

// The dialog's message loop, until the dialog is destroyed.
void run_dialog(window_run* run, HWND d) {
  bool ending;
  {
    // From here on the host's threads post to the dialog.
    lock_scope hold(window.lock);
    run->dialog = d;
    ending = run->ending;
  }
  if (ending)
    DestroyWindow(d);
  else
    take_pending(d);  // what was asked while the dialog was being made
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(d, &m)) continue;
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

void window_thread(void* raw) {
  auto* run = static_cast<window_run*>(raw);
  run->thread_id.store(os::current_thread_id());
  const HINSTANCE module = own_module();
  register_window_class(module);
  HWND d = CreateDialogParamW(module, MAKEINTRESOURCEW(IDD_EXTIO_WINDOW), nullptr, dialog_proc,
                              reinterpret_cast<LPARAM>(run));
  if (d != nullptr) run_dialog(run, d);
  // Fails while a newer window of the class exists; its thread unregisters it.
  UnregisterClassW(window_class, module);
  lock_scope hold(window.lock);
  run->dialog = nullptr;
  run->finished = true;
  if (run->let_go) {
    os::thread_detach(run->handle);
    delete run;
  }
}

// Hands the host's change to the window's thread, starting one when `make`
// asks for it and no window is closed. Only posts: the thread may be slow
// to start or busy, and whoever waits for it must not hold the lock.
void ask(visibility_change change, bool make) {
  window_run* failed = nullptr;  // a thread whose dialog could not be made, to join
  {
    lock_scope hold(window.lock);
    if (window.closed) return;
    if (window.run != nullptr && window.run->finished && make) {
      failed = window.run;
      window.run = nullptr;
    }
    if (window.run == nullptr && make) {
      if (auto* run = new (std::nothrow) window_run) {
        // The thread reads its handle only at its end, under this lock.
        run->handle = os::thread_start(window_thread, run, host_code_stack_bytes);
        if (run->handle != nullptr) {
          window.run = run;
          window.pending = visibility_change::none;
          window.wake_posted = false;
        } else {
          delete run;
        }
      }
    }
    if (window.run != nullptr && !window.run->finished) {
      window.pending = then(window.pending, change);
      // Before its dialog exists, the thread takes what is pending once it does.
      if (!window.wake_posted && window.run->dialog != nullptr)
        window.wake_posted = PostMessageW(window.run->dialog, msg_wake, 0, 0) != 0;
    }
  }
  if (failed != nullptr) {
    os::thread_join(failed->handle);
    delete failed;
  }
}

}  // namespace

void show_window() { ask(visibility_change::show, true); }
void hide_window() { ask(visibility_change::hide, false); }  // no window is made to be hidden
void switch_window() { ask(visibility_change::toggle, true); }

void allow_window() {
  lock_scope hold(window.lock);
  window.closed = false;
}

void end_window() {
  window_run* to_join;
  {
    lock_scope hold(window.lock);
    window.closed = true;
    to_join = window.run;
    if (to_join == nullptr) return;
    window.run = nullptr;
    window.pending = visibility_change::none;
    window.wake_posted = false;
    to_join->ending = true;
    if (to_join->dialog != nullptr) PostMessageW(to_join->dialog, msg_end, 0, 0);
    const std::uint64_t me = os::current_thread_id();
    if (!to_join->finished &&
        (to_join->thread_id.load() == me || plugin.streaming_id.load() == me)) {
      // The window's thread cannot be waited for here: it is this one, or
      // it may be waiting for this one. It ends once it gets back to its
      // loop and lets itself go, holding the module until then.
      to_join->let_go = true;
      return;
    }
  }
  // Outside the lock, which the thread takes as its last step.
  os::thread_join(to_join->handle);
  delete to_join;
}

}  // namespace extio
