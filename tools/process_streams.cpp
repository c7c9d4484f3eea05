#include "tools/process_streams.h"

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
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

std::string executable_directory(const char* argv0) {
  std::error_code ec;
  std::filesystem::path self;
#if defined(_WIN32)
  // The C runtime's full path of the program (GetModuleFileName's).
  if (const char* module_path = _pgmptr; module_path != nullptr && *module_path != '\0')
    self = module_path;
#else
  self = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  if (self.empty() && argv0 != nullptr) self = std::filesystem::absolute(argv0, ec);
  return self.empty() ? std::string() : self.parent_path().string();
}

}  // namespace tavik_rx
