// The module hands the library its log function while it is loaded. SoapySDR
// may unload the module while libtavik stays loaded (this program links it,
// as any other user would hold it): the library's lines must then no longer
// reach the module's code, which is gone, but the library's default stream.
#include <SoapySDR/Modules.hpp>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "tavik/api/tavik.h"

namespace {

TEST(SoapyModuleUnload, TheLibrarysLinesOutliveTheModule) {
  const std::string module = TAVIK_SOAPY_MODULE_FILE;
  ASSERT_EQ(SoapySDR::loadModule(module), "");
  ASSERT_EQ(SoapySDR::unloadModule(module), "");
  // A GNU unique symbol (g++ makes some of the C++ library's inline
  // templates so) keeps a library mapped for good: its code can still run.
  if (void* still = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(still);
    GTEST_SKIP() << "the module stays mapped after its unload in this build";
  }
  testing::internal::CaptureStdout();
  tavik_list_bridges(nullptr, 0);  // prints the bridges it lists
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("List of connected devices"), std::string::npos) << printed;
}

}  // namespace
