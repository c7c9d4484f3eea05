/* A C program that knows the library by its public header alone, as a
 * program built with pkg-config --libs tavik does; log_door.cmake runs it.
 *
 *   log_door_client run      opens the receiver, streams a little, closes
 *   log_door_client run fn   the same with a log function set before
 *                            tavik_init: each line it gets goes to standard
 *                            error as "<level> <text>", and the program
 *                            itself writes nothing on standard output
 *   log_door_client d3xx     prints tavik_get_d3xx_status's record
 *
 * Exits 0 when all of it went as asked, 1 otherwise. */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "tavik/api/tavik.h"

static unsigned lines_got;

static void to_stderr(void* user, int level, const char* text) {
  (void)user;
  /* A line end inside a line would split it for the driver. */
  if (strpbrk(text, "\r\n") != NULL) fprintf(stderr, "a line with a line end inside\n");
  fprintf(stderr, "%d %s\n", level, text);
  ++lines_got;
}

/* Streams until some blocks came, with a generous deadline: read_samples
 * never blocks, so this polls. */
static int stream_a_little(const sdr_api* api, sdr_handle* h) {
  static unsigned char block[16384];
  const time_t deadline = time(NULL) + 30;
  int blocks = 0;
  api->start_stream(h);
  while (blocks < 4 && time(NULL) < deadline)
    if (api->read_samples(h, block, sizeof block)) ++blocks;
  api->stop_stream(h);
  return blocks == 4;
}

static int run(int with_fn) {
  const sdr_api* api;
  sdr_handle* h;
  int streamed;
  if (with_fn) tavik_set_log_fn(to_stderr, NULL);
  api = tavik_init();
  h = api->open(SDR_DEVICE_RECEIVER);
  if (h == NULL) {
    fprintf(stderr, "no receiver opened\n");
    return 1;
  }
  streamed = stream_a_little(api, h);
  api->close(h);
  if (!streamed) fprintf(stderr, "no samples came\n");
  if (with_fn && lines_got == 0) fprintf(stderr, "the function got no line\n");
  tavik_set_log_fn(NULL, NULL);
  return streamed && (!with_fn || lines_got > 0) ? 0 : 1;
}

static int show_d3xx(void) {
  tavik_d3xx_status status;
  if (tavik_get_d3xx_status(NULL) || !tavik_get_d3xx_status(&status)) return 1;
  printf("usable=%d not_found=%d file=%s reason=%s\n", status.usable, status.not_found, status.file,
         status.reason);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "run") == 0) return run(argc >= 3 && strcmp(argv[2], "fn") == 0);
  if (argc >= 2 && strcmp(argv[1], "d3xx") == 0) return show_d3xx();
  fprintf(stderr, "usage: log_door_client run [fn] | d3xx\n");
  return 1;
}
