// The shared library as a plug-in binds it: load it, find tavik_init by its
// plain name, and reach everything else through the returned table.
#include <gtest/gtest.h>

#include "platform/os.h"
#include "support/test_support.h"
#include "tavik/api/tavik.h"

namespace {

TEST(SharedLibrary, ExportsTavikInitByItsPlainName) {
  os::library* lib = os::library_load(TAVIK_LIBRARY);
  ASSERT_NE(lib, nullptr) << os::library_error();
  using init_fn = const sdr_api* (*)();
  auto init = reinterpret_cast<init_fn>(os::library_symbol(lib, "tavik_init"));
  ASSERT_NE(init, nullptr) << os::library_error();
  const sdr_api* api = nullptr;
  std::string out = test_support::captured_stdout([&] { api = init(); });
  EXPECT_EQ(out, "It is little endian arch\n");
  ASSERT_NE(api, nullptr);
  EXPECT_NE(api->open, nullptr);
  EXPECT_EQ(api->unused_8, nullptr);
  EXPECT_EQ(api->unused_17, nullptr);
  // Internal names stay inside the library.
  EXPECT_EQ(os::library_symbol(lib, "rb_write"), nullptr);
  EXPECT_EQ(os::library_symbol(lib, "codec_register"), nullptr);
  // Linked at load time, the same function is reached.
  test_support::captured_stdout([&] { EXPECT_EQ(init(), tavik_init()); });
  os::library_close(lib);
}

}  // namespace
