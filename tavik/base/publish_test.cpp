// A table published again, as every tavik_init does while other threads may
// call through it, is only read: held in memory that takes no writes, it
// stays as it is, and a table that differs is written whole.
#include <gtest/gtest.h>

#include <cstddef>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "tavik/base/publish.h"

namespace {

struct table {
  void (*first)();
  void (*second)();
};

void one() {}
void two() {}

constexpr std::size_t page_bytes = 65536;  // whole pages on every platform

void* map_page() {
#if defined(_WIN32)
  return VirtualAlloc(nullptr, page_bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
  void* p = mmap(nullptr, page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
#endif
}

bool allow_writes(void* p, bool writable) {
#if defined(_WIN32)
  DWORD before = 0;
  return VirtualProtect(p, page_bytes, writable ? PAGE_READWRITE : PAGE_READONLY, &before) != 0;
#else
  return mprotect(p, page_bytes, writable ? PROT_READ | PROT_WRITE : PROT_READ) == 0;
#endif
}

void unmap_page(void* p) {
#if defined(_WIN32)
  VirtualFree(p, 0, MEM_RELEASE);
#else
  munmap(p, page_bytes);
#endif
}

TEST(PublishTable, APublishedTableIsOnlyReadWhenPublishedAgain) {
  void* page = map_page();
  ASSERT_NE(page, nullptr);
  auto* t = new (page) table{};
  const table filled{one, two};
  tavik::publish_table(*t, filled);
  EXPECT_EQ(t->first, one);
  EXPECT_EQ(t->second, two);

  ASSERT_TRUE(allow_writes(page, false));
  tavik::publish_table(*t, filled);  // a write would fault here
  EXPECT_EQ(t->first, one);

  ASSERT_TRUE(allow_writes(page, true));
  tavik::publish_table(*t, table{two, one});
  EXPECT_EQ(t->first, two);
  EXPECT_EQ(t->second, one);
  unmap_page(page);
}

}  // namespace
