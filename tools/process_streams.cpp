#include "tools/process_streams.h"

#include <system_error>

#if defined(_WIN32)
// The wide calls (the program's own path, the console) are only here.
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#define tavik_dup _dup
#define tavik_dup2 _dup2
#define tavik_fileno _fileno
#define tavik_fdopen _fdopen
#else
#include <unistd.h>
#define tavik_dup dup
#define tavik_dup2 dup2
#define tavik_fileno fileno
#define tavik_fdopen fdopen
#endif

namespace tavik_rx {

#if defined(_WIN32)
namespace {

std::string utf8_of(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int bytes =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::wstring wide_of(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int chars = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(chars > 0 ? chars : 0), L'\0');
  if (chars > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), chars);
  return out;
}

}  // namespace
#endif

std::FILE* take_standard_output() {
  std::fflush(stdout);
  int data_fd = tavik_dup(tavik_fileno(stdout));
  if (data_fd < 0) return nullptr;
  if (tavik_dup2(tavik_fileno(stderr), tavik_fileno(stdout)) < 0) return nullptr;
  // Unbuffered like standard error, so the library's lines keep their place
  // among the tool's messages.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return tavik_fdopen(data_fd, "w");
}

void set_binary(std::FILE* stream) {
#if defined(_WIN32)
  _setmode(_fileno(stream), _O_BINARY);
#else
  (void)stream;
#endif
}

#if defined(_WIN32)
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(utf8_of(argv[i]));
  return args;
}
#endif

std::string executable_directory(const char* argv0) {
  std::error_code ec;
  std::filesystem::path self;
#if defined(_WIN32)
  // The wide call: the C runtime's _pgmptr is in the ANSI code page, which
  // cannot hold every folder name.
  std::wstring module(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
    if (length == 0) break;
    if (length < module.size()) {
      module.resize(length);
      self = module;
      break;
    }
    module.resize(module.size() * 2);  // cut short: try a larger buffer
  }
#else
  self = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  if (self.empty() && argv0 != nullptr) self = std::filesystem::absolute(path_of(argv0), ec);
  return self.empty() ? std::string() : text_of(self.parent_path());
}

// C++20 reads a char8_t string as UTF-8 on every system.
std::filesystem::path path_of(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string text_of(const std::filesystem::path& path) {
  const std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::FILE* open_for_writing(const std::string& path) {
#if defined(_WIN32)
  return _wfopen(wide_of(path).c_str(), L"wb");
#else
  return std::fopen(path.c_str(), "wb");
#endif
}

void write_text(std::FILE* stream, std::string_view text) {
  std::fflush(stream);
#if defined(_WIN32)
  // A console shows UTF-16 given to WriteConsoleW right whatever its code
  // page; UTF-8 bytes it would show right only under code page 65001. A
  // pipe or a file gets UTF-8, which the ANSI code page could not hold in
  // general and which editors, PowerShell and other programs read.
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode)) {
    const std::wstring wide = wide_of(text);
    DWORD written = 0;
    if (WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr))
      return;
  }
#endif
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace tavik_rx
