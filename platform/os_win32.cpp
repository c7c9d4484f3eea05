#include "platform/os.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <new>

#ifndef TAVIK_MIN_THREAD_STACK
#define TAVIK_MIN_THREAD_STACK 0
#endif

namespace os {

namespace {

struct thread_start_record {
  thread_fn fn;
  void* arg;
};

DWORD WINAPI thread_trampoline(LPVOID raw) {
  thread_start_record start = *static_cast<thread_start_record*>(raw);
  delete static_cast<thread_start_record*>(raw);
  start.fn(start.arg);
  return 0;
}

thread_local char error_text[256];

const char* remember_error(const char* what) {
  DWORD code = GetLastError();
  std::snprintf(error_text, sizeof error_text, "%s failed with error %lu", what,
                static_cast<unsigned long>(code));
  return error_text;
}

}  // namespace

// The thread record is the kernel handle itself.
thread* thread_start(thread_fn fn, void* arg, std::size_t stack_bytes) {
  stack_bytes = std::max<std::size_t>(stack_bytes, TAVIK_MIN_THREAD_STACK);
  auto* start = new (std::nothrow) thread_start_record{fn, arg};
  if (start == nullptr) return nullptr;
  HANDLE handle = CreateThread(nullptr, stack_bytes, thread_trampoline, start,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == nullptr) delete start;
  return reinterpret_cast<thread*>(handle);
}

void thread_join(thread* t) {
  WaitForSingleObject(reinterpret_cast<HANDLE>(t), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(t));
}

void thread_detach(thread* t) { CloseHandle(reinterpret_cast<HANDLE>(t)); }

// The mutex record is the kernel handle itself.
mutex* mutex_create() { return reinterpret_cast<mutex*>(CreateMutexW(nullptr, FALSE, nullptr)); }

void mutex_lock(mutex* m) { WaitForSingleObject(reinterpret_cast<HANDLE>(m), INFINITE); }

void mutex_unlock(mutex* m) { ReleaseMutex(reinterpret_cast<HANDLE>(m)); }

void mutex_close(mutex* m) { CloseHandle(reinterpret_cast<HANDLE>(m)); }

void sleep_ms(std::uint32_t ms) { Sleep(ms); }

library* library_load(const char* path) {
  HMODULE module = LoadLibraryA(path);
  if (module == nullptr) remember_error("LoadLibrary");
  return reinterpret_cast<library*>(module);
}

void* library_symbol(library* lib, const char* name) {
  FARPROC proc = GetProcAddress(reinterpret_cast<HMODULE>(lib), name);
  if (proc == nullptr) remember_error("GetProcAddress");
  return reinterpret_cast<void*>(proc);
}

void library_close(library* lib) { FreeLibrary(reinterpret_cast<HMODULE>(lib)); }

const char* library_error() { return error_text[0] != '\0' ? error_text : "no error"; }

}  // namespace os
