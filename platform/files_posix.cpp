#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/files.h"
#include "platform/os.h"

namespace os {

namespace {

bool copy_text(char* out, std::size_t cap, const char* first, const char* second) {
  const int n = std::snprintf(out, cap, "%s%s", first, second);
  return n > 0 && static_cast<std::size_t>(n) < cap;
}

bool write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// More links in a row than this are a loop, as the system itself judges.
constexpr int most_link_hops = 40;

// The file that path names through any symbolic links, also one not there
// yet; a link's relative target is taken from the link's folder. On the
// heap; null when a link cannot be read or the links loop.
char* linked_file(const char* path) {
  const std::size_t cap = std::strlen(path) + PATH_MAX + 2;
  auto* at = new (std::nothrow) char[cap];
  auto* target = new (std::nothrow) char[PATH_MAX];
  bool ok = at != nullptr && target != nullptr && copy_text(at, cap, path, "");
  for (int hops = 0; ok; ++hops) {
    struct stat st;
    if (lstat(at, &st) != 0 || !S_ISLNK(st.st_mode)) break;
    const ssize_t n = readlink(at, target, PATH_MAX - 1);
    ok = hops < most_link_hops && n > 0;
    if (!ok) break;
    target[n] = '\0';
    char* slash = std::strrchr(at, '/');
    if (target[0] == '/' || slash == nullptr) {
      ok = copy_text(at, cap, target, "");
    } else {
      slash[1] = '\0';
      ok = std::strlen(at) + static_cast<std::size_t>(n) < cap;
      if (ok) std::strcat(at, target);
    }
  }
  delete[] target;
  if (ok) return at;
  delete[] at;
  return nullptr;
}

}  // namespace

bool user_settings_folder(char* out, std::size_t cap) {
  // A relative XDG_CONFIG_HOME is to be ignored, as the XDG base directory
  // rules say. The host is not expected to change its environment while it
  // opens or closes a receiver.
  const char* config = std::getenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe)
  if (config != nullptr && config[0] == '/') return copy_text(out, cap, config, "");
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  if (home == nullptr || home[0] != '/') return false;
  return copy_text(out, cap, home, "/.config");
}

bool environment_has(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return value != nullptr && value[0] != '\0';
}

bool make_folder(const char* path) {
  if (mkdir(path, 0777) == 0) return true;  // the umask decides
  struct stat st;
  return errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool read_regular_file(const char* path, char* out, std::size_t cap, std::size_t* length,
                       bool* more) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; the
  // type is checked before the first read.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::size_t got = 0;
  while (ok && got < cap) {
    const ssize_t n = read(fd, out + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra;
  const bool beyond = ok && got == cap && read(fd, &extra, 1) > 0;
  close(fd);
  if (!ok) return false;
  *length = got;
  *more = beyond;
  return true;
}

bool replace_file(const char* path, const char* data, std::size_t length) {
  // A link the user made stays: the file it leads to is the one replaced.
  char* file = linked_file(path);
  if (file == nullptr) return false;
  // Named for the process and thread, so that two writers never share one.
  const std::size_t cap = std::strlen(file) + 64;
  auto* temp = new (std::nothrow) char[cap];
  if (temp == nullptr) {
    delete[] file;
    return false;
  }
  std::snprintf(temp, cap, "%s.%ld-%llx.tmp", file, static_cast<long>(getpid()),
                static_cast<unsigned long long>(current_thread_id()));
  bool ok = false;
  const int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) {
    ok = write_all(fd, data, length) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp, file) == 0;
    if (!ok) unlink(temp);
  }
  delete[] temp;
  delete[] file;
  return ok;
}

}  // namespace os
