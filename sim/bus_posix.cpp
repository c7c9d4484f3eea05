// The bus's locks on POSIX systems: a write lock on the first byte of a
// file per bridge. The system drops a process's fcntl locks when it ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "sim/bus.h"

namespace sim {

namespace {

// The directory of the lock files, made if need be; empty when it is not
// this user's private directory.
std::string lock_directory() {
  std::string dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/')
    dir = std::string(runtime) + "/tavik-sim";
  else
    dir = "/tmp/tavik-sim-" + std::to_string(static_cast<unsigned long>(getuid()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  // Somebody else's directory, or a link to one, could let them take our bridges.
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0)
    return {};
  return dir;
}

std::string lock_path(const std::string& bus, std::uint32_t index) {
  const std::string dir = lock_directory();
  if (dir.empty()) return {};
  return dir + "/" + bus + "-" + std::to_string(index) + ".lock";
}

int open_lock_file(const std::string& path, int flags) {
  if (path.empty()) return -1;
  return open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | flags, 0600);
}

// Whether the descriptor's file is still the one at the path: a holder
// removes the file as it gives the bridge back, so a lock taken on a file
// opened just before that is a lock on nothing.
bool still_at_path(int fd, const std::string& path) {
  struct stat opened {
  }, named{};
  return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// A holder gives the bridge back a few times at most while one FT_Create
// looks: more means something else keeps replacing the file.
constexpr int take_attempts = 8;

struct flock first_byte(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  return range;
}

}  // namespace

bool bus_take(bus_lock& lock, const std::string& bus, std::uint32_t index) {
  if (lock.held) return true;
  const std::string path = lock_path(bus, index);
  for (int attempt = 0; attempt < take_attempts; ++attempt) {
    const int fd = open_lock_file(path, O_CREAT);
    if (fd < 0) return false;
    struct flock range = first_byte(F_WRLCK);
    if (fcntl(fd, F_SETLK, &range) != 0) {
      close(fd);
      return false;
    }
    if (!still_at_path(fd, path)) {
      close(fd);
      continue;
    }
    lock.held = true;
    lock.token = fd;
    lock.path = path;
    return true;
  }
  return false;
}

void bus_give_back(bus_lock& lock) {
  if (!lock.held) return;
  // Removed while still locked, so no one takes the old file after; closing it drops the lock.
  unlink(lock.path.c_str());
  close(static_cast<int>(lock.token));
  lock = {};
}

bool bus_held_elsewhere(const bus_lock& mine, const std::string& bus, std::uint32_t index) {
  if (mine.held) return false;
  const int fd = open_lock_file(lock_path(bus, index), 0);
  if (fd < 0) return false;  // no file: nobody ever took it
  struct flock range = first_byte(F_WRLCK);
  const bool held = fcntl(fd, F_GETLK, &range) == 0 && range.l_type != F_UNLCK;
  close(fd);
  return held;
}

}  // namespace sim
