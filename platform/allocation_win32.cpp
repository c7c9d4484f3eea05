// The allocation functions of the Windows DLLs. libstdc++'s nothrow new calls
// its throwing new inside a try block, and that brings in the whole C++
// exception run-time, which keeps TLS slots, handles and memory of the host's
// at every unload (emulated TLS and winpthreads have no way to give them
// back). The DLLs' code allocates only with new (std::nothrow), so these
// plain ones are all it needs.
#include <cstdlib>
#include <new>

void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return std::malloc(bytes != 0 ? bytes : 1);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return std::malloc(bytes != 0 ? bytes : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
