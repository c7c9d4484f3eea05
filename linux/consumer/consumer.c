/* A program built against an installed tavik: opens the first receiver
 * through the public table and names it. */
#include <stdio.h>
#include <tavik/tavik.h>

int main(void) {
  const sdr_api* api = tavik_init();
  sdr_handle* h = api->open(0);
  if (h == NULL) {
    fprintf(stderr, "consumer: no receiver\n");
    return 1;
  }
  printf("consumer: receiver %s, serial %s\n", h->name, h->serial);
  api->close(h);
  return 0;
}
