// The one place the library's diagnostics leave it, and the door that
// chooses where they go (tavik_set_log_fn, TAVIK_LOG).
#include "tavik/base/console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os.h"
#include "tavik/api/tavik.h"

namespace tavik {

namespace {

// Lines up to this length are formatted on the stack, longer ones on the heap.
constexpr std::size_t stack_line_bytes = 1024;

// ---------------------------------------------------------------------------
// The program's function. It sits in one of two slots: a change fills the
// other one, makes it current, and then waits only for the calls that
// entered the slot it left, which new lines no longer enter. A caller counts
// itself into a slot before it checks that the slot is still current, and
// the changer makes its slot current before it reads the count, so one of
// the two always sees the other.
struct log_slot {
  std::atomic<tavik_log_fn> fn{nullptr};
  std::atomic<void*> user{nullptr};
  std::atomic<std::uint32_t> callers{0};
};
constinit log_slot slots[2]{};
constinit std::atomic<std::uint32_t> current_slot{0};
constinit std::atomic_flag changing = ATOMIC_FLAG_INIT;  // one change at a time

bool log_fn_set() { return slots[current_slot.load()].fn.load() != nullptr; }

// Calls the function with one line; false when none was set after all.
bool call_log_fn(int level, const char* text) {
  for (;;) {
    const std::uint32_t at = current_slot.load();
    log_slot& slot = slots[at];
    slot.callers.fetch_add(1);
    if (current_slot.load() == at) {
      const tavik_log_fn fn = slot.fn.load();
      if (fn != nullptr) fn(slot.user.load(), level, text);
      slot.callers.fetch_sub(1);
      return fn != nullptr;
    }
    slot.callers.fetch_sub(1);
  }
}

void wait_for_callers(const log_slot& slot) {
  while (slot.callers.load() != 0) os::sleep_ms(1);
}

// ---------------------------------------------------------------------------
// The stream, read from TAVIK_LOG at the first line printed without a
// function; threads that race to the first line read the same value.
enum : int { stream_unread, stream_stdout, stream_stderr, stream_none };
constinit std::atomic<int> chosen_stream{stream_unread};

int log_stream() {
  const int known = chosen_stream.load(std::memory_order_acquire);
  if (known != stream_unread) return known;
  // The library never writes the environment.
  const char* wanted = std::getenv("TAVIK_LOG");  // NOLINT(concurrency-mt-unsafe)
  int stream = stream_stdout;
  if (wanted != nullptr && std::strcmp(wanted, "stderr") == 0) stream = stream_stderr;
  if (wanted != nullptr && std::strcmp(wanted, "none") == 0) stream = stream_none;
  int expected = stream_unread;
  chosen_stream.compare_exchange_strong(expected, stream, std::memory_order_acq_rel);
  return expected == stream_unread ? stream : expected;
}

// A line the function was to get, after it was cleared meanwhile.
void print_line_to_stream(const char* text) {
  const int stream = log_stream();
  if (stream == stream_none) return;
  std::FILE* to = stream == stream_stderr ? stderr : stdout;
  std::fprintf(to, "%s\n", text);
  std::fflush(to);
}

}  // namespace

// ---------------------------------------------------------------------------
// Lines held by a thread inside a console_hold, in records found by the
// thread's id (no thread_local: a DLL's emulated TLS would keep a slot of
// the host's at every unload). A thread that finds every record taken waits
// for one: holders give theirs back without waiting on such a thread.
constexpr std::size_t hold_records = 32;
constexpr std::size_t held_bytes = 1024;  // a few short lines: what a locked scope prints

struct held_lines {
  std::atomic<std::uint64_t> thread{0};  // the holder's id; 0 while free
  std::size_t used = 0;                  // the holder's own, as are the bytes
  char bytes[held_bytes]{};              // each line: its level, its text, a NUL
};

namespace {

constinit held_lines holds[hold_records]{};

held_lines* own_hold(std::uint64_t self) {
  for (held_lines& h : holds)
    if (h.thread.load(std::memory_order_acquire) == self) return &h;
  return nullptr;
}

// Keeps the line for the end of the hold; a line that no longer fits is
// dropped (locked scopes print a few short ones).
void hold_line(held_lines& h, int level, const char* text, std::size_t length) {
  if (held_bytes - h.used < length + 2) return;
  h.bytes[h.used] = static_cast<char>('0' + level);
  std::memcpy(h.bytes + h.used + 1, text, length);
  h.bytes[h.used + 1 + length] = '\0';
  h.used += length + 2;
}

// Hands formatted text to the function line by line, without the line ends,
// or to this thread's hold. Text after the last line end is a line too.
void deliver(int level, char* text, std::size_t length) {
  held_lines* held = own_hold(os::current_thread_id());
  std::size_t at = 0;
  while (at < length) {
    char* line = text + at;
    char* end = static_cast<char*>(std::memchr(line, '\n', length - at));
    std::size_t n = end != nullptr ? static_cast<std::size_t>(end - line) : length - at;
    at += n + (end != nullptr ? 1 : 0);
    if (n > 0 && line[n - 1] == '\r') --n;
    line[n] = '\0';
    if (held != nullptr)
      hold_line(*held, level, line, n);
    else if (!call_log_fn(level, line))
      print_line_to_stream(line);
  }
}

void print_to_stream(const char* format, std::va_list args) {
  switch (log_stream()) {
    case stream_stdout:
      std::vprintf(format, args);
      std::fflush(stdout);
      break;
    case stream_stderr:
      std::vfprintf(stderr, format, args);
      std::fflush(stderr);
      break;
    default: break;
  }
}

void print_to_log_fn(int level, const char* format, std::va_list args) {
  char line[stack_line_bytes];
  std::va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  const auto length = static_cast<std::size_t>(n);
  if (length < sizeof line) {
    deliver(level, line, length);
  } else if (char* longer = static_cast<char*>(std::malloc(length + 1))) {
    std::vsnprintf(longer, length + 1, format, again);
    deliver(level, longer, length);
    std::free(longer);
  }
  va_end(again);
}

void print(int level, const char* format, std::va_list args) {
  if (log_fn_set())
    print_to_log_fn(level, format, args);
  else
    print_to_stream(format, args);
}

}  // namespace

void console_info(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  print(TAVIK_LOG_INFO, format, args);
  va_end(args);
}

void console_warning(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  print(TAVIK_LOG_WARNING, format, args);
  va_end(args);
}

console_hold::console_hold() : held_(nullptr) {
  const std::uint64_t self = os::current_thread_id();
  if (own_hold(self) != nullptr) return;  // an outer hold delivers
  for (;;) {
    for (held_lines& h : holds) {
      std::uint64_t free = 0;
      if (h.thread.compare_exchange_strong(free, self, std::memory_order_acquire)) {
        h.used = 0;
        held_ = &h;
        return;
      }
    }
    os::sleep_ms(1);
  }
}

console_hold::~console_hold() {
  if (held_ == nullptr) return;
  // Copied out and the record given back first: the function may make calls
  // that hold lines of their own.
  char lines[held_bytes];
  const std::size_t used = held_->used;
  std::memcpy(lines, held_->bytes, used);
  held_->thread.store(0, std::memory_order_release);
  for (std::size_t at = 0; at < used;) {
    const char* text = lines + at + 1;
    const std::size_t n = std::strlen(text);
    if (!call_log_fn(lines[at] - '0', text)) print_line_to_stream(text);
    at += n + 2;
  }
}

}  // namespace tavik

extern "C" void tavik_set_log_fn(tavik_log_fn fn, void* user) {
  using namespace tavik;
  while (changing.test_and_set(std::memory_order_acquire)) os::sleep_ms(1);
  const std::uint32_t left = current_slot.load();
  log_slot& next = slots[1 - left];
  // Callers that counted themselves into it since it was left go at once.
  wait_for_callers(next);
  next.fn.store(fn);
  next.user.store(user);
  current_slot.store(1 - left);
  wait_for_callers(slots[left]);
  changing.clear(std::memory_order_release);
}
