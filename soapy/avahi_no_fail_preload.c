/* Preloaded into SoapySDRServer by the network test only.
 *
 * The server announces itself through the Avahi daemon and exits at once
 * when it cannot reach one. A test machine runs no Avahi daemon: this asks
 * Avahi's client library not to fail then (AVAHI_CLIENT_NO_FAIL), so the
 * client waits on the D-Bus bus it was given for a daemon that never comes,
 * and the server serves without announcing itself. */
#define _GNU_SOURCE /* NOLINT(bugprone-reserved-identifier): glibc declares RTLD_NEXT only then */
#include <dlfcn.h>
#include <string.h>

typedef struct AvahiClient AvahiClient;
typedef struct AvahiPoll AvahiPoll;
typedef void (*AvahiClientCallback)(AvahiClient* client, int state, void* userdata);
typedef AvahiClient* (*client_new_fn)(const AvahiPoll* poll, int flags,
                                      AvahiClientCallback callback, void* userdata, int* error);

/* From Avahi's headers: the AvahiClientFlags bit, and the generic error. */
enum { AVAHI_CLIENT_NO_FAIL = 2, AVAHI_ERR_FAILURE = -1 };

__attribute__((visibility("default"))) AvahiClient* avahi_client_new(const AvahiPoll* poll,
                                                                     int flags,
                                                                     AvahiClientCallback callback,
                                                                     void* userdata, int* error) {
  void* symbol = dlsym(RTLD_NEXT, "avahi_client_new");
  client_new_fn real;
  if (symbol == NULL) {
    if (error != NULL) *error = AVAHI_ERR_FAILURE;
    return NULL;
  }
  /* An object pointer cannot be cast to a function pointer in ISO C. */
  memcpy(&real, &symbol, sizeof real);
  return real(poll, flags | AVAHI_CLIENT_NO_FAIL, callback, userdata, error);
}
