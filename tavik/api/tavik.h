/* Public interface of the tavik device library.
 *
 * The library exports one function, tavik_init, which returns the table
 * sdr_api. Slot 0 opens a receiver and returns an sdr_handle; every other slot
 * takes that handle first. Slot numbers are the interface: callers index the
 * table, so its layout (and that of the records below) is fixed. */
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

/* Sample format of the stream. Format 0: four bytes per complex sample. */
typedef struct stream_format {
  uint32_t format_code;
  uint16_t samples_per_block; /* exactly 16 bits wide */
} stream_format;

/* A range of settable values; max is compared as a signed 64-bit number. */
typedef struct value_range {
  int32_t min;
  int32_t step;
  int64_t max;
} value_range;

typedef struct device_caps {
  uint8_t caps_flag;
  value_range frequency_range;   /* Hz */
  value_range sample_rate_range; /* Hz */
  value_range attenuator_range;
  value_range gain_range;
  value_range aux_range;
} device_caps;

typedef struct dev_ctx dev_ctx; /* the receiver backend's device context */

#define SDR_TEXT_LEN 50

/* The receiver backend's operations, in slot order. Control operations take
 * their value, then the context, then the selector (nonzero: primary command
 * code; zero: the alternate form, code | 0x80); the others take the context
 * first. bool is one byte: 1 success, 0 failure. */
typedef struct backend_ops {
  bool (*open)(char name[SDR_TEXT_LEN], dev_ctx** ctx_out);              /*  0 */
  void (*close)(dev_ctx* ctx);                                           /*  1 */
  bool (*set_frequency)(uint64_t hz, dev_ctx* ctx, uint8_t selector);     /*  2 */
  bool (*set_option)(uint8_t value, dev_ctx* ctx, uint8_t selector);      /*  3 */
  bool (*set_sample_rate)(uint32_t hz, dev_ctx* ctx, uint8_t selector);   /*  4 */
  bool (*set_attenuation)(uint8_t value, dev_ctx* ctx, uint8_t selector); /*  5 */
  bool (*set_gain)(uint8_t value, dev_ctx* ctx, uint8_t selector);        /*  6 */
  bool (*set_gain_stage)(uint8_t level, dev_ctx* ctx, uint8_t selector);  /*  7 */
  void (*start_stream)(dev_ctx* ctx, uint8_t selector);                  /*  8 */
  void (*stop_stream)(dev_ctx* ctx, uint8_t selector);                   /*  9 */
  bool (*read_samples)(dev_ctx* ctx, void* dst, uint32_t length);        /* 10 */
  uint32_t (*get_status)(dev_ctx* ctx);                                  /* 11 */
  bool (*read_serial)(dev_ctx* ctx, char serial[SDR_TEXT_LEN]);          /* 12 */
  void (*get_stream_format)(dev_ctx* ctx, stream_format* out);           /* 13 */
  void (*get_caps)(dev_ctx* ctx, device_caps* out);                      /* 14 */
  uint32_t (*sample_rate_at)(dev_ctx* ctx, uint32_t index);              /* 15 */
  /* Sends an 88-byte block; returns the reply from its byte 12 on, owned by
   * the device and valid until its next reply, or null. */
  const uint8_t* (*config_transfer)(dev_ctx* ctx, const uint8_t* block); /* 16 */
} backend_ops;

/* One open receiver. The library owns it from open to close. */
typedef struct sdr_handle {
  char name[SDR_TEXT_LEN];   /* "tavik_441_7", NUL-padded */
  char serial[SDR_TEXT_LEN]; /* lower-case hexadecimal, NUL-terminated */
  stream_format format;
  device_caps caps;
  dev_ctx* ctx;
  backend_ops ops; /* private copy of the backend's table, taken at open */
} sdr_handle;

/* The public table. Slots 8 and 17 are empty and must not be called. */
typedef struct sdr_api {
  sdr_handle* (*open)(uint32_t device_type);                        /*  0 */
  void (*close)(sdr_handle* h);                                     /*  1 */
  bool (*set_frequency)(sdr_handle* h, uint64_t hz);                /*  2 */
  bool (*set_option)(sdr_handle* h, uint8_t value);                 /*  3 */
  bool (*set_sample_rate)(sdr_handle* h, uint32_t hz);              /*  4 */
  bool (*set_attenuation)(sdr_handle* h, uint8_t value);            /*  5 */
  bool (*set_gain)(sdr_handle* h, uint8_t value);                   /*  6 */
  bool (*set_gain_stage)(sdr_handle* h, uint8_t level);             /*  7 */
  void (*unused_8)(void);                                           /*  8 */
  void (*start_stream)(sdr_handle* h);                              /*  9 */
  void (*stop_stream)(sdr_handle* h);                               /* 10 */
  const uint8_t* (*config_transfer)(sdr_handle* h, const uint8_t* block); /* 11 */
  bool (*set_frequency_alt)(sdr_handle* h, uint64_t hz);            /* 12 */
  bool (*set_option_alt)(sdr_handle* h, uint8_t value);             /* 13 */
  bool (*set_sample_rate_alt)(sdr_handle* h, uint32_t hz);          /* 14 */
  bool (*set_attenuation_alt)(sdr_handle* h, uint8_t value);        /* 15 */
  bool (*set_gain_alt)(sdr_handle* h, uint8_t value);               /* 16 */
  void (*unused_17)(void);                                          /* 17 */
  void (*start_stream_alt)(sdr_handle* h);                          /* 18 */
  void (*stop_stream_alt)(sdr_handle* h);                           /* 19 */
  uint32_t (*get_status)(sdr_handle* h);                            /* 20 */
  bool (*read_samples)(sdr_handle* h, void* dst, uint32_t length);  /* 21 */
  uint32_t (*sample_rate_at)(sdr_handle* h, uint32_t index);        /* 22 */
} sdr_api;

/* Fills the library's tables and returns the public one; never null. */
TAVIK_EXPORT const sdr_api* tavik_init(void);

#ifdef __cplusplus
}  /* extern "C" */

#define TAVIK_PTR_ ((size_t)sizeof(void*))
static_assert(sizeof(bool) == 1, "bool is one byte on the interface");
static_assert(sizeof(stream_format) == 8 && offsetof(stream_format, samples_per_block) == 4);
static_assert(sizeof(value_range) == 16 && offsetof(value_range, max) == 8);
static_assert(sizeof(device_caps) == 88 && offsetof(device_caps, frequency_range) == 8 &&
              offsetof(device_caps, aux_range) == 72);
static_assert(sizeof(backend_ops) == 17 * TAVIK_PTR_);
static_assert(offsetof(backend_ops, config_transfer) == 16 * TAVIK_PTR_);
static_assert(offsetof(sdr_handle, serial) == 50 && offsetof(sdr_handle, format) == 100 &&
              offsetof(sdr_handle, caps) == 112 && offsetof(sdr_handle, ctx) == 200 &&
              offsetof(sdr_handle, ops) == 200 + TAVIK_PTR_);
static_assert(sizeof(sdr_api) == 23 * TAVIK_PTR_);
static_assert(offsetof(sdr_api, unused_8) == 8 * TAVIK_PTR_ &&
              offsetof(sdr_api, config_transfer) == 11 * TAVIK_PTR_ &&
              offsetof(sdr_api, unused_17) == 17 * TAVIK_PTR_ &&
              offsetof(sdr_api, sample_rate_at) == 22 * TAVIK_PTR_);
#undef TAVIK_PTR_
#endif

#endif /* TAVIK_API_TAVIK_H */
