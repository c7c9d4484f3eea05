#include "platform/os.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#ifndef TAVIK_MIN_THREAD_STACK
#define TAVIK_MIN_THREAD_STACK 0
#endif

// Nothing here keeps per-thread data of its own (no thread_local): a library
// built with it must give back every TLS slot when it is unloaded, and
// mingw's emulated TLS never does.

namespace os {

namespace {

// The longest path the system takes, in characters with the 0 (in the long
// form that lifts MAX_PATH).
constexpr DWORD longest_path = 32768;
constexpr const char* missing_text = ": it or a DLL it needs is missing";

struct thread_start_record {
  thread_fn fn;
  void* arg;
  HMODULE module;  // the reference the thread holds on fn's module
};

DWORD WINAPI thread_trampoline(LPVOID raw) {
  thread_start_record start = *static_cast<thread_start_record*>(raw);
  delete static_cast<thread_start_record*>(raw);
  start.fn(start.arg);
  // Drops the reference and ends the thread without coming back here: when
  // the host has already unloaded the module, this unmaps it.
  FreeLibraryAndExitThread(start.module, 0);
}

// The module that holds the code at address, with a reference taken on it.
HMODULE reference_module(const void* address) {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address),
                     &module);
  return module;
}

}  // namespace

// The thread record is the kernel handle itself.
thread* thread_start(thread_fn fn, void* arg, std::size_t stack_bytes) {
  stack_bytes = std::max<std::size_t>(stack_bytes, TAVIK_MIN_THREAD_STACK);
  HMODULE module = reference_module(reinterpret_cast<const void*>(fn));
  if (module == nullptr) return nullptr;
  auto* start = new (std::nothrow) thread_start_record{fn, arg, module};
  HANDLE handle = nullptr;
  if (start != nullptr)
    handle = CreateThread(nullptr, stack_bytes, thread_trampoline, start,
                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == nullptr) {
    delete start;
    FreeLibrary(module);
  }
  return reinterpret_cast<thread*>(handle);
}

void thread_join(thread* t) {
  WaitForSingleObject(reinterpret_cast<HANDLE>(t), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(t));
}

void thread_detach(thread* t) { CloseHandle(reinterpret_cast<HANDLE>(t)); }

std::uint64_t current_thread_id() { return GetCurrentThreadId(); }

// A slim reader/writer lock taken exclusively: process-local, so a lock or
// an unlock that nobody contends costs no system call (a kernel mutex costs
// one each way, and under wine a round trip to its server). It needs no
// closing of its own; the record is freed at close.
struct mutex {
  SRWLOCK lock = SRWLOCK_INIT;
};

mutex* mutex_create() { return new (std::nothrow) mutex; }

void mutex_lock(mutex* m) { AcquireSRWLockExclusive(&m->lock); }

void mutex_unlock(mutex* m) { ReleaseSRWLockExclusive(&m->lock); }

void mutex_close(mutex* m) { delete m; }

// Sleep may end up to a clock tick early (it counts in ticks of about
// 15.6 ms), so the rest is slept in short steps, against the performance
// counter (std::chrono's clocks would bring in winpthreads, which a DLL
// must not: it keeps memory of the host's process at every load).
void sleep_ms(std::uint32_t ms) {
  LARGE_INTEGER frequency, now, start;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const LONGLONG ticks = frequency.QuadPart * static_cast<LONGLONG>(ms) / 1000;
  Sleep(ms);
  for (QueryPerformanceCounter(&now); now.QuadPart - start.QuadPart < ticks;
       QueryPerformanceCounter(&now))
    Sleep(1);
}

library* library_load(const char* path) {
  // The path is UTF-8: the ANSI call could not name a file whose name has a
  // letter outside the user's code page.
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (length <= 0) return nullptr;  // GetLastError tells why
  // On the heap: a path may be long, and our threads' stacks are small.
  auto* wide = new (std::nothrow) wchar_t[static_cast<std::size_t>(length)];
  if (wide == nullptr) return nullptr;
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, length);
  HMODULE module = LoadLibraryW(wide);
  const DWORD error = GetLastError();
  delete[] wide;
  SetLastError(error);  // for library_error
  return reinterpret_cast<library*>(module);
}

library* library_load_beside_self(const char* file_name) {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&library_load_beside_self), &self))
    return nullptr;
  const int name = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, file_name, -1, nullptr, 0);
  if (name <= 0) return nullptr;
  // Wide calls, on the heap: the folder may have any name and any length the
  // system allows, and a host may have loaded us by the long form. The room
  // in front takes the long form's prefix.
  constexpr std::size_t prefix_room = 8;
  const std::size_t capacity = prefix_room + longest_path + static_cast<std::size_t>(name);
  auto* path = new (std::nothrow) wchar_t[capacity];
  if (path == nullptr) return nullptr;
  wchar_t* own = path + prefix_room;
  const DWORD length = GetModuleFileNameW(self, own, longest_path);
  if (length == 0 || length >= longest_path) {
    delete[] path;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  DWORD folder = length;
  while (folder > 0 && own[folder - 1] != L'\\' && own[folder - 1] != L'/') --folder;
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, file_name, -1, own + folder, name);
  const wchar_t* load = own;
  // Past MAX_PATH a file is found only by its long form (\\?\C:\... or
  // \\?\UNC\server\...), which takes no forward slashes.
  const bool long_form = std::wcsncmp(own, L"\\\\?\\", 4) == 0;
  if (!long_form && folder + static_cast<DWORD>(name) > MAX_PATH) {
    for (wchar_t* at = own; *at != L'\0'; ++at)
      if (*at == L'/') *at = L'\\';
    const bool unc = own[0] == L'\\' && own[1] == L'\\';
    const wchar_t* prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
    const std::size_t prefix_length = std::wcslen(prefix);
    wchar_t* start = unc ? own + 1 - prefix_length : own - prefix_length;
    std::wmemcpy(start, prefix, prefix_length);
    load = start;
  }
  // Ours or none: a library of that name that the system's search finds
  // elsewhere (in the host's folder, the current one) belongs to another
  // build. The library's own imports are looked for in its folder first.
  HMODULE module = LoadLibraryExW(load, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const DWORD error = GetLastError();
  delete[] path;
  SetLastError(error);
  return reinterpret_cast<library*>(module);
}

void* library_symbol(library* lib, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(lib), name));
}

bool library_file(library* lib, char* out, std::size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  auto* wide = new (std::nothrow) wchar_t[longest_path];
  if (wide == nullptr) return false;
  const DWORD length = GetModuleFileNameW(reinterpret_cast<HMODULE>(lib), wide, longest_path);
  const int bytes = length == 0 || length >= longest_path
                        ? 0
                        : WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(size),
                                              nullptr, nullptr);
  delete[] wide;
  if (bytes <= 0) out[0] = '\0';
  return bytes > 0;
}

void library_close(library* lib) { FreeLibrary(reinterpret_cast<HMODULE>(lib)); }

const char* library_error() {
  // The system keeps the error per thread; the text goes into one of a few
  // shared buffers, taken in turn.
  constexpr int buffers = 16;
  static char text[buffers][96];
  static std::atomic<unsigned> next{0};
  DWORD code = GetLastError();
  char* out = text[next.fetch_add(1) % buffers];
  // The two a user meets, in words; the system's own texts are in the
  // user's language and code page, which this text is not.
  const char* what = code == ERROR_MOD_NOT_FOUND ? missing_text
                     : code == ERROR_BAD_EXE_FORMAT
                         ? ": not a DLL of this program's width (32 or 64 bit)"
                         : "";
  std::snprintf(out, sizeof text[0], "the system's error %lu%s", static_cast<unsigned long>(code),
                what);
  return out;
}

bool library_not_found(const char* error, const char* /*file_name*/) {
  // The system has one number for the file and for a DLL it imports.
  return std::strstr(error, missing_text) != nullptr;
}

}  // namespace os
