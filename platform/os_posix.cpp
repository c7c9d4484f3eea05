/*
 * Builds the services of os.h on pthreads, nanosleep and the dynamic loader. A thread or a mutex
 * is a heap record around its pthread object, freed by the call that ends its use, while a library
 * is the loader's own handle under another type. Failed loads and lookups leave their text with
 * the loader, where library_error fetches it for library_not_found to test.
 */
#include "platform/os.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

void* thread_trampoline(void* raw) {
  // Once the thread exists the record is its own: it copies the record to its stack and frees it
  // before fn runs, however long that takes.
  thread_start_record start = *static_cast<thread_start_record*>(raw);
  delete static_cast<thread_start_record*>(raw);
  start.fn(start.arg);
  return nullptr;
}

}  // namespace

struct thread {
  pthread_t id;
};

thread* thread_start(thread_fn fn, void* arg, std::size_t stack_bytes) {
  // Sanitizer builds set a larger floor: their run-time needs more stack than
  // the 64 KiB our threads are given.
  stack_bytes = std::max<std::size_t>(stack_bytes, TAVIK_MIN_THREAD_STACK);
  auto* start = new (std::nothrow) thread_start_record{fn, arg};
  auto* t = new (std::nothrow) thread;
  pthread_attr_t attr;
  if (start == nullptr || t == nullptr || pthread_attr_init(&attr) != 0) {
    delete start;
    delete t;
    return nullptr;
  }
  // A stack size below the system's minimum is refused here, and the caller gets null. Only when
  // no thread was created is start still ours to delete.
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
            pthread_create(&t->id, &attr, thread_trampoline, start) == 0;
  pthread_attr_destroy(&attr);
  if (ok) return t;
  delete start;
  delete t;
  return nullptr;
}

void thread_join(thread* t) {
  pthread_join(t->id, nullptr);
  delete t;
}

void thread_detach(thread* t) {
  pthread_detach(t->id);
  delete t;
}

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(gettid()); }

struct mutex {
  pthread_mutex_t native;
};

mutex* mutex_create() {
  auto* m = new (std::nothrow) mutex;
  if (m == nullptr) return nullptr;
  if (pthread_mutex_init(&m->native, nullptr) != 0) {
    delete m;
    return nullptr;
  }
  return m;
}

void mutex_lock(mutex* m) { pthread_mutex_lock(&m->native); }

void mutex_unlock(mutex* m) { pthread_mutex_unlock(&m->native); }

void mutex_close(mutex* m) {
  pthread_mutex_destroy(&m->native);
  delete m;
}

void sleep_ms(std::uint32_t ms) {
  // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below one second. After a signal
  // nanosleep leaves the remaining time in left, and the loop sleeps just that.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

library* library_load(const char* path) {
  return static_cast<library*>(dlopen(path, RTLD_NOW | RTLD_LOCAL));
}

library* library_load_beside_self(const char* file_name) { return library_load(file_name); }

void* library_symbol(library* lib, const char* name) { return dlsym(lib, name); }

bool library_file(library* lib, char* out, std::size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  link_map* map = nullptr;
  if (dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
    return false;
  const std::size_t length = std::strlen(map->l_name);
  // The terminating zero needs room too: a size of 4 takes names of up to 3 characters.
  if (length == 0 || length >= size) return false;
  std::memcpy(out, map->l_name, length + 1);
  return true;
}

void library_close(library* lib) { dlclose(lib); }

const char* library_error() {
  // dlerror clears the error as it reports it, so a second call in a row gives "no error".
  const char* text = dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps it per thread
  return text != nullptr ? text : "no error";
}

bool library_not_found(const char* error, const char* file_name) {
  // The loader's words for a name it found nowhere; a library that the file
  // needs and that is missing is named first instead of file_name.
  const std::size_t name = std::strlen(file_name);
  // The prefix must match first: it proves that error has at least name characters, so error +
  // name stays inside the text.
  return std::strncmp(error, file_name, name) == 0 &&
         std::strcmp(error + name, ": cannot open shared object file: No such file or directory") ==
             0;
}

}  // namespace os
