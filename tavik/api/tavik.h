/* Public interface of the tavik device library.
 *
 * The library exports tavik_init, which returns the table sdr_api, and the
 * calls beside it that the table has no slot for: facts to show
 * (tavik_get_info, tavik_get_d3xx_status), the receivers attached
 * (tavik_list_receivers, tavik_list_bridges), which one the opens take
 * (tavik_choose_receiver, tavik_choose_bridge), and where the library's
 * console lines go (tavik_set_log_fn). Slot 0 opens a receiver and returns an
 * sdr_handle; every other slot takes that handle first. Slot numbers are the interface: callers
 * index the table, so its layout (and that of the records below) is fixed. */
#ifndef TAVIK_API_TAVIK_H
#define TAVIK_API_TAVIK_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(_WIN32)
#define TAVIK_EXPORT
#else
#define TAVIK_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sample format of the stream. */
typedef struct stream_format {
  uint32_t format_code;       /* SDR_FORMAT_... */
  uint16_t samples_per_block; /* exactly 16 bits wide */
} stream_format;

/* stream_format's codes: the form of each complex sample. The receiver
 * reports SDR_FORMAT_INT16 only. */
enum {
  SDR_FORMAT_INT16 = 0,  /* 4 bytes: two little-endian int16, Q then I */
  SDR_FORMAT_INT32 = 1,  /* two int32 */
  SDR_FORMAT_FLOAT32 = 2 /* two float32 */
};

/* A range of settable values; max is compared as a signed 64-bit number. */
typedef struct value_range {
  int32_t min;
  int32_t step;
  int64_t max;
} value_range;

/* What the receiver can be set to; constant, filled at open. */
typedef struct device_caps {
  uint8_t caps_flag;             /* always 1; no client reads it */
  value_range frequency_range;   /* Hz: 0 to 12,400,000,000 in steps of 1 */
  value_range sample_rate_range; /* Hz: 100,000 to 40,000,000 in steps of 100,000 */
  value_range attenuator_range;  /* dB: 0 to 30 in steps of 10 (set_attenuation) */
  value_range gain_range;        /* dB: 0 to 30 in steps of 10 (set_gain) */
  /* The receiver's second rate range, the same as sample_rate_range. Neither
   * bounds set_sample_rate: the rates it takes are sample_rate_at's. */
  value_range aux_range;
} device_caps;

/* open's device types: the receiver is the only one. */
enum { SDR_DEVICE_RECEIVER = 0 };

/* get_status's values. */
enum {
  SDR_STATUS_OK = 0,           /* no stream read has failed since open */
  SDR_STATUS_STREAM_FAILED = 2 /* a stream read has failed; stays until close */
};

typedef struct dev_ctx dev_ctx; /* the receiver backend's device context */

#define SDR_TEXT_LEN 50

/* The receiver backend's operations, in slot order. Control operations take
 * their value, then the context, then the selector (nonzero: primary command
 * code; zero: the alternate form, code | 0x80); the others take the context
 * first. bool is one byte: 1 success, 0 failure. Each operation keeps the
 * contract of the sdr_api slot that forwards to it; read_serial queues the
 * serial-number request and blocks for its reply as config_transfer does,
 * and get_stream_format, get_caps and sample_rate_at read no device. */
typedef struct backend_ops {
  bool (*open)(char name[SDR_TEXT_LEN], dev_ctx** ctx_out);               /*  0 */
  void (*close)(dev_ctx* ctx);                                            /*  1 */
  bool (*set_frequency)(uint64_t hz, dev_ctx* ctx, uint8_t selector);     /*  2 */
  bool (*set_option)(uint8_t value, dev_ctx* ctx, uint8_t selector);      /*  3 */
  bool (*set_sample_rate)(uint32_t hz, dev_ctx* ctx, uint8_t selector);   /*  4 */
  bool (*set_attenuation)(uint8_t value, dev_ctx* ctx, uint8_t selector); /*  5 */
  bool (*set_gain)(uint8_t value, dev_ctx* ctx, uint8_t selector);        /*  6 */
  bool (*set_gain_stage)(uint8_t level, dev_ctx* ctx, uint8_t selector);  /*  7 */
  void (*start_stream)(dev_ctx* ctx, uint8_t selector);                   /*  8 */
  void (*stop_stream)(dev_ctx* ctx, uint8_t selector);                    /*  9 */
  bool (*read_samples)(dev_ctx* ctx, void* dst, uint32_t length);         /* 10 */
  uint32_t (*get_status)(dev_ctx* ctx);                                   /* 11 */
  bool (*read_serial)(dev_ctx* ctx, char serial[SDR_TEXT_LEN]);           /* 12 */
  void (*get_stream_format)(dev_ctx* ctx, stream_format* out);            /* 13 */
  void (*get_caps)(dev_ctx* ctx, device_caps* out);                       /* 14 */
  uint32_t (*sample_rate_at)(dev_ctx* ctx, uint32_t index);               /* 15 */
  /* Sends an 88-byte block; returns the reply from its byte 12 on, owned by
   * the device and valid until its next reply, or null. */
  const uint8_t* (*config_transfer)(dev_ctx* ctx, const uint8_t* block); /* 16 */
} backend_ops;

/* One open receiver. The library owns it from open to close; its fields are
 * filled by open and do not change afterwards, so callers read them freely
 * and write none. */
typedef struct sdr_handle {
  char name[SDR_TEXT_LEN];   /* "tavik_441_7", NUL-padded */
  char serial[SDR_TEXT_LEN]; /* lower-case hexadecimal, NUL-terminated */
  stream_format format;
  device_caps caps;
  dev_ctx* ctx;
  backend_ops ops; /* private copy of the backend's table, taken at open */
} sdr_handle;

/* The public table. Slots 8 and 17 are empty and must not be called.
 *
 * Threads. Every slot but open takes a handle that open returned and close
 * has not yet been given: a null, closed or foreign handle is the caller's
 * error and is not detected. On one handle, these may run on different
 * threads at once: the command slots (the setters, start_stream,
 * stop_stream, config_transfer) from any number of threads, which the
 * library serves one at a time (so a setter may wait behind a stop_stream
 * or a reply search); read_samples from one thread at a time; get_status
 * and sample_rate_at from any number. close must not overlap any other
 * call on its handle. The library runs two threads per open handle
 * (one sends the queued commands, one reads the stream) and may print its
 * console lines from either.
 *
 * Setters. A setter sends its value unchanged, without a range check, as one
 * 200-byte command packet. true means the packet was queued, whole, for the
 * command thread, which writes one packet every 10 ms, and that the value
 * reaches the receiver unless a later call of the same setter supersedes it
 * first: a packet still queued when another of its kind (the same slot, each
 * _alt slot a kind of its own) is queued is dropped unwritten, so a burst
 * leaves one packet of a kind to write, with the last value. Packets of
 * different kinds, and start and stop, leave in call order; none is ever
 * dropped for a later one of another kind. true means neither that the
 * receiver has applied the value nor that the write will succeed (a failed
 * write is only printed). false means the command queue had no room for the
 * whole packet; nothing was queued. A setter never waits for the device
 * itself. The _alt slots send the command's alternate form (code | 0x80);
 * the gain stage has none. */
typedef struct sdr_api {
  /* Finds, configures and opens the first receiver; SDR_DEVICE_RECEIVER is
   * the only device type (others: null at once). Blocks for the device search (at least 10 ms),
   * a chip rewrite when needed, and the serial number's reply search (a
   * receiver that never answers fails after about 5 s); up to about 1 s more
   * while the bridge's device count fails. Null when no receiver opens;
   * nothing is left open then. While a handle is open, another open of the
   * receiver fails. */
  sdr_handle* (*open)(uint32_t device_type); /*  0 */
  /* Ends a stream still running as stop_stream does, writes the goodbye
   * packet at once (commands still queued may follow it or be dropped),
   * ends the library's threads, closes the device and frees the handle.
   * Blocks until all that is done; no code of the handle runs afterwards. */
  void (*close)(sdr_handle* h); /*  1 */
  /* Tunes the LO to hz. */
  bool (*set_frequency)(sdr_handle* h, uint64_t hz); /*  2 */
  /* The receiver's option byte, sent as it is (command 1); what it selects
   * is the receiver's own, and no client of this library sets it. */
  bool (*set_option)(sdr_handle* h, uint8_t value); /*  3 */
  /* hz is sent as it is; the receiver's rates are those of sample_rate_at.
   * The stream follows once the receiver applies it. */
  bool (*set_sample_rate)(sdr_handle* h, uint32_t hz); /*  4 */
  /* The attenuator in dB, one of caps.attenuator_range's values (0, 10, 20,
   * 30): the receiver's level goes down by it. */
  bool (*set_attenuation)(sdr_handle* h, uint8_t value); /*  5 */
  /* The gain in dB, one of caps.gain_range's values (0, 10, 20, 30), after
   * the gain stage. */
  bool (*set_gain)(sdr_handle* h, uint8_t value); /*  6 */
  /* level in dB: 40 and 0 select those stages; any other value the 20 dB one. */
  bool (*set_gain_stage)(sdr_handle* h, uint8_t level); /*  7 */
  void (*unused_8)(void);                               /*  8 */
  /* Queues the start command, waits until it has been written to the
   * receiver (or dropped with the transport's line when the write fails),
   * behind at most one packet of each setter kind, then starts the stream
   * thread unless it runs already (a second start makes no second thread).
   * The stream's first read so never waits on commands still queued. Returns
   * without waiting for samples; a thread that cannot be created is only
   * printed. */
  void (*start_stream)(sdr_handle* h); /*  9 */
  /* Queues the stop command and waits until it has been written to the
   * receiver (or dropped with the transport's line when the write fails),
   * behind at most one packet of each setter kind; with no stream running,
   * that wait is all. Then ends the stream pipe's reads in flight (aborting
   * them, rather than waiting for them to fill or time out) and blocks until
   * the stream thread has ended: about as long as the stop's own packet
   * takes, at every rate, some tens of milliseconds. What those reads
   * brought reaches the ring, in order; samples already buffered stay
   * readable. */
  void (*stop_stream)(sdr_handle* h); /* 10 */
  /* Sends an 88-byte block and blocks for the reply search (about 5 s at
   * most). Returns the reply from its byte 12 on, or null; the bytes belong
   * to the handle and are overwritten by its next reply (this slot or the
   * serial read at open), so a caller that shares the handle copies them. */
  const uint8_t* (*config_transfer)(sdr_handle* h, const uint8_t* block); /* 11 */
  bool (*set_frequency_alt)(sdr_handle* h, uint64_t hz);                  /* 12 */
  bool (*set_option_alt)(sdr_handle* h, uint8_t value);                   /* 13 */
  bool (*set_sample_rate_alt)(sdr_handle* h, uint32_t hz);                /* 14 */
  bool (*set_attenuation_alt)(sdr_handle* h, uint8_t value);              /* 15 */
  bool (*set_gain_alt)(sdr_handle* h, uint8_t value);                     /* 16 */
  void (*unused_17)(void);                                                /* 17 */
  void (*start_stream_alt)(sdr_handle* h);                                /* 18 */
  void (*stop_stream_alt)(sdr_handle* h);                                 /* 19 */
  /* Never blocks. SDR_STATUS_OK, or SDR_STATUS_STREAM_FAILED once a stream
   * read has failed: that stays until close, and the stream thread keeps retrying while the stream
   * runs, so the caller stops and closes (and may open again). */
  uint32_t (*get_status)(sdr_handle* h); /* 20 */
  /* Never blocks on the device: takes exactly length bytes of buffered
   * stream, 4 bytes a sample (Q, then I, int16 little-endian), and returns
   * true; or returns false and takes nothing when fewer are buffered (an
   * empty buffer answers false even for length 0). The buffer holds
   * 16,384,000 bytes; while it is full, the stream bytes that do not fit are
   * dropped (a forward jump in the stream, no fault) and the library prints
   * it. */
  bool (*read_samples)(sdr_handle* h, void* dst, uint32_t length); /* 21 */
  /* Constant, reads no device: 40 MHz over the ladder's divisor for index
   * 0..14 (its low 16 bits), 0 for the rest. */
  uint32_t (*sample_rate_at)(sdr_handle* h, uint32_t index); /* 22 */
} sdr_api;

/* Fills the library's tables and returns the public one; never null. May be
 * called any number of times, from any thread, also while others call
 * through the table: every call returns the same table. */
TAVIK_EXPORT const sdr_api* tavik_init(void);

/* A version as major.minor.build; all zero when it is not known. */
typedef struct tavik_version {
  uint16_t major;
  uint16_t minor;
  uint16_t build;
  uint16_t reserved; /* 0 */
} tavik_version;

/* Facts about the library, FTDI's D3XX beneath it and an open receiver, for
 * a program to show. The layout is fixed; fields may only be added at the
 * end. */
typedef struct tavik_info {
  tavik_version library;      /* this library's own */
  tavik_version d3xx_driver;  /* FTDI's driver, as D3XX reports it */
  tavik_version d3xx_library; /* FTDI's D3XX library */
  /* The receiver's USB link as its bridge was listed at open: 3 for USB 3
   * (SuperSpeed), 2 for USB 2 (high speed), 0 when not known or no receiver. */
  uint32_t usb_generation;
  /* 1 when the D3XX library beneath is not FTDI's but one that stands in for
   * it, such as the emulated bridge: its versions and bridges are not a real
   * receiver's. 0 for FTDI's, or when D3XX cannot be loaded. (This word was
   * reserved, always 0, so a program built before it reads it unchanged.) */
  uint32_t d3xx_emulated;
  /* Stream bytes read from the receiver since its stream last started, and
   * of those the bytes dropped because the sample buffer was full (four
   * bytes a sample). 0 before any start. */
  uint64_t stream_bytes;
  uint64_t stream_bytes_lost;
} tavik_info;

/* Fills *info. h is a handle that open returned and close has not yet been
 * given, or null for the library's and D3XX's versions alone (the receiver's
 * fields are then 0). Never blocks on the receiver; may run beside any call
 * on h but close. Returns false, with nothing written, for a null info. The
 * versions of D3XX are zero when it cannot be loaded or does not say. */
TAVIK_EXPORT bool tavik_get_info(const sdr_handle* h, tavik_info* info);

/* Which receiver the opens take from now on: the one whose serial number is
 * serial (1 to 16 hexadecimal digits in either case, optionally after "0x"
 * or "0X": "0X7A5E" names the handle whose serial is "7a5e"), or, for null
 * or "", the first one that no program has open (or the one the
 * environment names, TAVIK_SERIAL or TAVIK_DEVICE_INDEX, by the same rule).
 * Returns false, with the choice unchanged, for a text that is no serial
 * number. Must not overlap an open. */
TAVIK_EXPORT bool tavik_choose_receiver(const char* serial);

/* Writes the serial numbers of the receivers that no program has open into
 * serials, up to capacity of them, in the bridges' order, and returns how
 * many it found (also beyond capacity). Opens each such receiver briefly to
 * ask it (about 10 ms a receiver, up to 5 s for one that does not answer);
 * a receiver open in this process is not listed. Must not overlap an open. */
TAVIK_EXPORT uint32_t tavik_list_receivers(char (*serials)[SDR_TEXT_LEN], uint32_t capacity);

/* Which bridge the opens take from now on: the one at bridge_index in
 * D3XX's list (tavik_list_bridges' bridge_index), whatever receiver is
 * behind it. tavik_choose_receiver(NULL) goes back to the first free one (or
 * the one the environment names). Must not overlap an open. */
TAVIK_EXPORT void tavik_choose_bridge(uint32_t bridge_index);

/* tavik_list_bridges' state of a bridge. */
enum {
  TAVIK_BRIDGE_FREE = 0,          /* no program had it open; its receiver was asked */
  TAVIK_BRIDGE_NO_ANSWER = 1,     /* free, but its receiver could not be opened or asked */
  TAVIK_BRIDGE_OPEN_ELSEWHERE = 2 /* open already: in another program, or by a handle here */
};

/* One FT60x bridge as D3XX lists it, and the receiver behind it. */
typedef struct tavik_bridge {
  uint32_t bridge_index;            /* its place in D3XX's list, for tavik_choose_bridge */
  uint32_t state;                   /* TAVIK_BRIDGE_... */
  uint32_t usb_generation;          /* 3 USB 3, 2 USB 2, 0 not known (as tavik_info's) */
  uint32_t reserved;                /* 0 */
  char bridge_serial[SDR_TEXT_LEN]; /* the bridge's own serial text, as D3XX lists it */
  /* The receiver's serial number as a handle's serial gives it, for a
   * TAVIK_BRIDGE_FREE bridge; "" for the others. */
  char receiver_serial[SDR_TEXT_LEN];
} tavik_bridge;

/* Lists the attached bridges into bridges, up to capacity of them, in D3XX's
 * order, and returns how many are attached (also beyond capacity; bridges
 * may be null for capacity 0), the first 16 of them. Opens each free
 * receiver it writes a record for briefly to ask its serial number (about
 * 10 ms a receiver, up to 5 s for one that does not answer). The caller
 * owns the records. Must not overlap an open. */
TAVIK_EXPORT uint32_t tavik_list_bridges(tavik_bridge* bridges, uint32_t capacity);

/* Whether FTDI's D3XX library can be used, and if not, why. */
typedef struct tavik_d3xx_status {
  uint8_t usable;    /* 1: loaded, with every call a receiver needs */
  uint8_t not_found; /* not usable: 1 no such file where the loader looks, 0 one is there but
                        unusable */
  uint8_t reserved[6];
  char file[256];   /* the file the library loads (a name the loader searches for, or a path) */
  char reason[512]; /* not usable: the loader's words, or the calls the file lacks; else "" */
} tavik_d3xx_status;

/* Where FTDI's D3XX library comes from, for the lines that say it is missing. */
#define TAVIK_D3XX_DOWNLOAD_URL "https://ftdichip.com/drivers/d3xx-drivers/"

/* Fills *status, loading D3XX when it is not yet loaded (a library installed
 * while the program runs is found at the next call). Any thread, any time;
 * returns false, with nothing written, for a null status. */
TAVIK_EXPORT bool tavik_get_d3xx_status(tavik_d3xx_status* status);

/* The level of a console line. */
enum {
  TAVIK_LOG_INFO = 0,   /* what the library did: the device list, versions, opens */
  TAVIK_LOG_WARNING = 1 /* something failed or was lost: a failed call, a full buffer */
};

/* Receives one console line, whole, without its line end; text is valid
 * during the call only. */
typedef void (*tavik_log_fn)(void* user, int level, const char* text);

/* Where the library's console lines go. By default each line goes to
 * standard output as it is printed, or where the environment's TAVIK_LOG
 * says when the first line is printed: "stdout", "stderr" or "none" (any
 * other value is taken as "stdout"). With a
 * function set here, every line goes to it instead, and none to a stream;
 * null goes back to the default. May be called at any time, also before
 * tavik_init, but not from inside the function: once it returns, no thread
 * of the library runs the function it replaced.
 *
 * The function runs on the thread that printed the line, several at once:
 * a program's thread inside one of its calls, or one of an open receiver's
 * two threads (a failed command write, a failed stream read, a full sample
 * buffer). It is never called while the library holds a lock: lines printed
 * under one reach it once the lock is released. The command slots (setters,
 * start_stream, stop_stream, config_transfer), close, open and the two
 * lists may wait for a receiver's threads, so the function makes none of
 * those calls (on such a thread it would wait for itself); get_status,
 * read_samples, sample_rate_at, tavik_init, tavik_get_info and
 * tavik_get_d3xx_status are safe from any line. */
TAVIK_EXPORT void tavik_set_log_fn(tavik_log_fn fn, void* user);

#ifdef __cplusplus
} /* extern "C" */

#define TAVIK_PTR_ ((size_t)sizeof(void*))
static_assert(sizeof(bool) == 1, "bool is one byte on the interface");
static_assert(sizeof(stream_format) == 8 && offsetof(stream_format, samples_per_block) == 4,
              "stream_format keeps its layout");
static_assert(sizeof(value_range) == 16 && offsetof(value_range, max) == 8,
              "value_range keeps its layout");
static_assert(sizeof(device_caps) == 88 && offsetof(device_caps, frequency_range) == 8 &&
                  offsetof(device_caps, aux_range) == 72,
              "device_caps keeps its layout");
static_assert(sizeof(backend_ops) == 17 * TAVIK_PTR_, "backend_ops has 17 slots");
static_assert(offsetof(backend_ops, config_transfer) == 16 * TAVIK_PTR_,
              "config_transfer is backend_ops slot 16");
static_assert(offsetof(sdr_handle, serial) == 50 && offsetof(sdr_handle, format) == 100 &&
                  offsetof(sdr_handle, caps) == 112 && offsetof(sdr_handle, ctx) == 200 &&
                  offsetof(sdr_handle, ops) == 200 + TAVIK_PTR_,
              "sdr_handle keeps its layout");
static_assert(sizeof(sdr_api) == 23 * TAVIK_PTR_, "sdr_api has 23 slots");
static_assert(offsetof(sdr_api, unused_8) == 8 * TAVIK_PTR_ &&
                  offsetof(sdr_api, config_transfer) == 11 * TAVIK_PTR_ &&
                  offsetof(sdr_api, unused_17) == 17 * TAVIK_PTR_ &&
                  offsetof(sdr_api, sample_rate_at) == 22 * TAVIK_PTR_,
              "sdr_api keeps its slot numbers");
static_assert(sizeof(tavik_version) == 8 && sizeof(tavik_info) == 48 &&
                  offsetof(tavik_info, usb_generation) == 24 &&
                  offsetof(tavik_info, d3xx_emulated) == 28 &&
                  offsetof(tavik_info, stream_bytes) == 32,
              "tavik_info keeps its layout");
static_assert(sizeof(tavik_bridge) == 16 + 2 * SDR_TEXT_LEN &&
                  offsetof(tavik_bridge, receiver_serial) == 16 + SDR_TEXT_LEN,
              "tavik_bridge keeps its layout");
static_assert(sizeof(tavik_d3xx_status) == 8 + 256 + 512 &&
                  offsetof(tavik_d3xx_status, reason) == 264,
              "tavik_d3xx_status keeps its layout");
#undef TAVIK_PTR_
#endif

#undef TAVIK_EXPORT

#endif /* TAVIK_API_TAVIK_H */
