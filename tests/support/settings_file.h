// The plug-in's settings file as tests see it. Each ctest entry gets a folder
// of its own for it (tavik_test_settings_folder in cmake/project.cmake): the
// plug-in takes it from XDG_CONFIG_HOME, on Windows from APPDATA. A program
// run by hand, without one, is given a folder of its own in the temporary
// folder, so that no test ever reads or removes the user's file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include "support/test_support.h"

namespace test_support {

namespace fs = std::filesystem;

// The folder the plug-in makes for its file, and the file.
inline fs::path settings_folder() {
#if defined(_WIN32)
  const wchar_t* base = _wgetenv(L"APPDATA");
  return fs::path(base != nullptr ? base : L"") / "tavik";
#else
  const char* base = std::getenv("XDG_CONFIG_HOME");
  return fs::path(base != nullptr ? base : "") / "tavik";
#endif
}

inline fs::path settings_file() {
#if defined(_WIN32)
  return settings_folder() / "ExtIO_tavik.ini";
#else
  return settings_folder() / "extio.conf";
#endif
}

// Makes sure the plug-in keeps its file in a folder of this test run's, then
// removes whatever an earlier test left there: every test starts as on a
// machine where the plug-in never ran.
inline void use_fresh_settings_folder() {
  if (const char* given = std::getenv("XDG_CONFIG_HOME"); given == nullptr || *given == '\0') {
#if defined(_WIN32)
    const int pid = _getpid();
#else
    const int pid = static_cast<int>(getpid());
#endif
    const fs::path own = fs::temp_directory_path() / ("tavik-test-settings-" + std::to_string(pid));
    fs::create_directories(own);
    set_environment("XDG_CONFIG_HOME", own.string().c_str());
#if defined(_WIN32)
    set_environment("APPDATA", own.string().c_str());
#endif
  }
  std::error_code ignored;
  fs::remove_all(settings_folder(), ignored);
  fs::create_directories(settings_folder().parent_path(), ignored);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.flush().good()) << path;
}

}  // namespace test_support
