// A loader audit (LD_AUDIT) under which no libftd3xx is found by name
// wherever the loader searches (its path, a library's run path): a machine
// without FTDI's library, also where the emulated bridge sits on the path or
// the machine has a libftd3xx of its own.
#define _GNU_SOURCE
#include <link.h>
#include <stdint.h>
#include <string.h>

unsigned int la_version(unsigned int version) {
  return version < LAV_CURRENT ? version : LAV_CURRENT;
}

char* la_objsearch(const char* name, uintptr_t* cookie, unsigned int flag) {
  const char* file = strrchr(name, '/');
  (void)cookie;
  if (flag == LA_SER_ORIG) return (char*)name;
  return strncmp(file != NULL ? file + 1 : name, "libftd3xx", 9) == 0 ? NULL : (char*)name;
}
