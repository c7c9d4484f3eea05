/* Control API of the emulated FT60x bridge and receiver.
 *
 * The emulator is a shared library that exports the D3XX calls (FTD3XX.dll on
 * Windows, libftd3xx.so on Linux, so the vendor's library can take its place)
 * and, next to them, these
 * functions, through which tests attach devices, inject faults and read back
 * what the receiver got. Programs that only speak ExtIO or SoapySDR steer it
 * through environment variables instead (see sim_reset).
 *
 * Every function is safe to call from any thread at any time, also while
 * D3XX calls run: each takes the emulator's one lock for a short step, and
 * only sim_wait_packets waits (up to its timeout). Null pointers are
 * refused: nothing is done, and false is returned where there is a result. */
#ifndef TAVIK_SIM_SIM_CONTROL_H
#define TAVIK_SIM_SIM_CONTROL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define SIM_API __declspec(dllexport)
#else
#define SIM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SIM_CONFIG_SIZE = 152,
  SIM_PACKET_SIZE = 200,
  SIM_MAX_DEVICES = 8,
  SIM_DEFAULT_TIMEOUT_MS = 5000,
  SIM_DEFAULT_SAMPLE_RATE = 625000,
  SIM_DEFAULT_RECEIVER_BUFFER = 65536,
};

/* The radio scene: these carriers, each at its base level in dB relative to
 * full scale, over the converter's noise floor of about 4 LSB rms in I and in
 * Q. No setting changes the floor: it keeps the int16 values dithered, so a
 * carrier well under one LSB still shows at its level on average. A carrier
 * at RF frequency f shows at baseband offset f - LO (rounded to a multiple of
 * rate / 65536) when |f - LO| < rate / 2, at the level
 *   base - attenuation + gain stage dB + gain,
 * where the gain stage byte 0xFF is 0 dB, 0x00 is 20 dB and 0x01 is 40 dB.
 * At the clients' defaults (attenuator +20 dB, gain 20 dB: 40 dB in all) they
 * show at -20, -30, -40 and -50 dBFS. The levels follow that sum down to the
 * lowest settings of the clients' lists (attenuator -30 dB, gain 0: -90 to
 * -120 dBFS; the two carriers near 100 MHz stand above the floor of a
 * 4096-point FFT with a Hann window, about -110 dBFS a bin, the other two do
 * not). No setting clips: where the carriers in the band would together pass
 * full scale (from about 58 dB in all with both carriers near 100 MHz in the
 * band, only above the defaults), the front end compresses, all of them drop
 * by the same amount until the largest value fits, and the strongest shows
 * between -3 and 0 dBFS with no mixing products. */
enum {
  SIM_CARRIER_A_HZ = 100000000,
  SIM_CARRIER_A_DBFS = -60,
  SIM_CARRIER_B_HZ = 100150000,
  SIM_CARRIER_B_DBFS = -70,
  SIM_CARRIER_C_HZ = 433920000,
  SIM_CARRIER_C_DBFS = -80,
  SIM_CARRIER_D_HZ = 1090000000,
  SIM_CARRIER_D_DBFS = -90,
};

/* What the sample stream on pipe 0x83 carries: complex int16 samples, Q then
 * I as the receiver sends them, each little-endian, 4 bytes per sample, at the
 * last commanded rate. */
typedef enum sim_content {
  /* The carriers above plus noise. */
  SIM_CONTENT_SCENE = 0,
  /* Every 4-byte sample is a u32 little-endian counter, +1 per sample,
   * running on across stream stops and starts; reset by sim_reset. */
  SIM_CONTENT_COUNTER = 1,
} sim_content;

typedef enum sim_pacing {
  SIM_PACING_REALTIME = 0,    /* sample_rate samples per second, never faster */
  SIM_PACING_UNTHROTTLED = 1, /* as fast as the reader asks */
} sim_pacing;

/* How the receiver answers commands 65 and 192 on pipe 0x82. */
typedef enum sim_reply_mode {
  SIM_REPLY_NORMAL = 0, /* sync words, then the 200-byte reply, in one read */
  SIM_REPLY_NONE = 1,   /* no answer: reads on 0x82 time out */
  SIM_REPLY_LATE = 2,   /* the first `arg` reads after the command time out */
  SIM_REPLY_GARBAGE =
      3, /* `arg` bytes of noise (not containing the sync pair) before the sync words */
} sim_reply_mode;

/* Which generation of FTDI's Linux library the pipe reads follow, for the
 * Linux form of the calls (the Windows form ends a read at a short transfer,
 * as 1.0 does, whichever is chosen). The receiver sends each reply as one
 * short transfer and ends the stream with one. */
typedef enum sim_d3xx_model {
  /* libftd3xx 1.0.x, as 1.0.5 behaves: a short transfer ends the read at
   * once with FT_OK and the bytes it brought. */
  SIM_D3XX_1_0 = 0,
  /* libftd3xx 1.1.x, as 1.1.8 behaves: a read keeps collecting past short
   * transfers until its length is filled (FT_OK) or its timeout passes, and
   * then returns FT_TIMEOUT with the bytes it collected, if any. */
  SIM_D3XX_1_1 = 1,
} sim_d3xx_model;

/* How the stream pipe keeps time under real-time pacing (unthrottled pacing
 * ignores it).
 * Ideal: a read costs nothing and a reader that falls behind is served late;
 * nothing is dropped.
 * Windows and Linux: the receiver fills a device buffer at its rate whether
 * or not a read is pending: the chip's 16 kB FIFO plus the receiver's own
 * buffer (SIM_DEFAULT_RECEIVER_BUFFER bytes unless set), and on Linux the
 * library's read-ahead of 8 requests of 32 KiB. Samples that do not fit are
 * dropped, whole, and counted (sim_stream_samples_lost); the stream a reader
 * gets jumps over them, so the counter pattern jumps forward by exactly the
 * samples dropped there. Bytes cross the bus at 374 MB/s at most. Each
 * stream read costs time before its request is pending: 253 us on Windows,
 * during which nothing drains the device, and a Windows call takes 325 us
 * at least; 20 us on Linux, during which the read-ahead goes on draining
 * it. Queued requests are pending behind one another, so only the bus's
 * turnaround between two of them shows (145 us on Windows). So blocking
 * Windows calls carry about 25, 96, 153 and 343 MB/s at 8 KiB, 32 KiB,
 * 64 KiB and 1 MiB, and four queued requests 205 MB/s at 64 KiB and
 * 356 MB/s at 1 MiB, from a receiver that is never short of samples. A read
 * returns when its bytes are there, with no pacing grid. A stop or close
 * ends a pending read with what the device holds; a start empties it. The
 * model runs on its own clock, which does not count the time the
 * emulator's waits oversleep, so its figures do not depend on the
 * machine's timer slack or the granularity of its sleeps. */
typedef enum sim_timing {
  SIM_TIMING_IDEAL = 0,
  SIM_TIMING_WINDOWS = 1,
  SIM_TIMING_LINUX = 2,
} sim_timing;

/* One attached device as FT_GetDeviceInfoList shows it. */
typedef struct sim_device_info {
  uint32_t flags; /* default 0x4: USB 3 speed */
  uint32_t type;  /* default 601 */
  uint32_t id;    /* default 0x0403601F */
  char serial[16];
  char description[32];
} sim_device_info;

/* One packet that arrived on pipe 0x02, in the order of arrival. */
typedef struct sim_packet {
  uint8_t bytes[SIM_PACKET_SIZE]; /* the first min(length, 200) bytes written */
  uint32_t length;                /* bytes of the FT_WritePipe call */
  uint32_t code;                  /* command code (bytes 8..11), 0 if malformed */
  bool malformed;                 /* not a 200-byte command packet with a known code */
  uint64_t arrival_us;            /* steady clock, microseconds since sim_reset */
} sim_packet;

/* What the receiver was last told. */
typedef struct sim_receiver_state {
  uint64_t frequency_hz;   /* 0 before any tune */
  uint32_t sample_rate_hz; /* SIM_DEFAULT_SAMPLE_RATE before any rate command */
  uint8_t attenuation;     /* last value of command 3/131 */
  uint8_t gain;            /* last value of command 4/132 */
  uint8_t gain_stage;      /* last byte of command 8: 0xFF = 0 dB, 0x00 = 20 dB, 0x01 = 40 dB */
  uint8_t option;          /* last value of command 1/129 */
  bool streaming;
  uint32_t hello_count;   /* command 9 */
  uint32_t goodbye_count; /* command 10 */
  uint32_t start_count;   /* commands 6 and 134 */
  uint32_t stop_count;    /* commands 7 and 135 */
  uint32_t malformed_count;
} sim_receiver_state;

/* The timeouts of one pipe. handle_ms is the pipe's own timeout on the
 * handle asked about: the default (sim_set_pipe_timeout_ms) until
 * FT_SetPipeTimeout changes it. The rest covers, since sim_reset, the pipe
 * calls on any handle that carried their own timeout (the Linux form). */
typedef struct sim_pipe_timeouts {
  uint32_t handle_ms;
  uint32_t calls;            /* reads or writes with a timeout argument */
  uint32_t last_call_ms;     /* the last one's timeout */
  uint32_t shortest_call_ms; /* the shortest any of them passed */
} sim_pipe_timeouts;

/* Calls counted per D3XX entry and per pipe, for checking call patterns. */
typedef struct sim_call_counts {
  uint32_t create, close, device_count, device_list, config_get, config_set;
  uint32_t write_pipe, read_reply_pipe, read_stream_pipe;
  uint32_t abort_command_pipe, abort_reply_pipe, abort_stream_pipe;
  uint32_t open_handles; /* handles created and not yet closed */
} sim_call_counts;

/* How the bridge behaves. Each attached device (bridge) leads to a receiver
 * of its own, with its own command log, reply pipe, sample stream and stream
 * clock: a handle on bridge i talks to receiver i only, and a stop or close
 * on one bridge leaves the others' streams alone.
 * FT_GetDeviceInfoList fills the devices that the last FT_CreateDeviceInfoList
 * counted; a device with an open handle shows FT_FLAGS_OPENED and that
 * handle. A device has one open handle at a time: FT_Create on an open device
 * gives FT_DEVICE_NOT_OPENED.
 * Processes that name the same bus (sim_set_bus, TAVIK_SIM_BUS) see each
 * other's open devices as FTDI's driver shows another program's: listed with
 * FT_FLAGS_OPENED and no handle, and FT_Create gives FT_DEVICE_NOT_OPENED.
 * A device is held on the bus from FT_Create until FT_Close, its unplugging,
 * sim_reset or the end of the process, however it ends. Without a bus (the
 * default) nothing is shared, so test programs that run at once never meet.
 * The holds are locks the system keeps for the process: on POSIX systems
 * fcntl locks on <dir>/<bus>-<index>.lock, where <dir> is
 * $XDG_RUNTIME_DIR/tavik-sim, or /tmp/tavik-sim-<uid> without it, made 0700
 * and used only while it is the user's own and closed to others; on Windows
 * named events Local\tavik-sim-<bus>-<index>.
 * Each pipe of each handle has a timeout, the default until FT_SetPipeTimeout
 * sets one; 0 means no limit. The pipe calls wait as their platform's form
 * says: on Windows the last argument is an overlapped record, null for a
 * synchronous transfer (writes are synchronous only: a record gives
 * FT_INVALID_PARAMETER); a read waits up to the pipe's timeout. On Linux the
 * last argument is the call's own timeout, and the pipe's is not used: n
 * waits up to n ms, 0 returns at once with what the pipe holds (a stream read
 * then takes what has been produced, short) or FT_TIMEOUT when it holds nothing.
 * 0x02 takes every write whole and logs it; a packet that is not a 200-byte
 *   command with a known code is logged as malformed and otherwise ignored.
 * 0x82 returns one pending transfer per read (the sync words, then the
 *   200-byte reply), cut to the reader's length with the rest kept for the
 *   next read; with nothing pending it waits up to its timeout and fails
 *   with FT_TIMEOUT. In the 1.1 model a read takes one transfer after
 *   another until its length is filled, and at its timeout returns
 *   FT_TIMEOUT with what it took (a call with timeout 0, in either model,
 *   returns at once with what the pipe holds).
 * 0x83 returns only when the read's buffer is full, or short with FT_OK when
 *   the stream stops (command 7, 135 or 10, or the reading handle is closed)
 *   with what was produced before the stop. A read that cannot be filled
 *   within its timeout (no stream running) fails with FT_TIMEOUT and
 *   takes nothing. In the 1.1 model a stop does not end the read: it waits
 *   out its timeout (taking the bytes of a stream started again meanwhile)
 *   and returns FT_TIMEOUT with what was produced, or nothing; only closing
 *   the reading handle ends it at once, short with FT_OK. A 1.1 read whose
 *   timeout passes while the stream runs takes what was produced, with
 *   FT_TIMEOUT. Real-time pacing never runs ahead of the sample rate; a
 *   read that has to wait for its bytes wakes on a 2 ms grid, so a fast
 *   stream arrives in bursts of up to 2 ms of samples; a reader that falls
 *   behind is served late, nothing is dropped. Closing the last open handle
 *   stops the stream.
 * FT_AbortPipe ends the reads pending on that pipe of that handle with
 *   FT_OPERATION_ABORTED; a pending read on 0x82 ends the same way when its
 *   handle is closed.
 * Queued reads, on 0x83 only (0x82 gives FT_INVALID_PARAMETER): FT_ReadPipe
 *   with a record from FT_InitializeOverlapped on Windows, FT_ReadPipeAsync
 *   with FIFO index 1 on Linux, return FT_IO_PENDING; FT_GetOverlappedResult
 *   reports the end (FT_IO_INCOMPLETE without waiting while under way). The
 *   requests of a handle end in the order queued and take consecutive parts
 *   of the stream; each ends full with FT_OK, or short with FT_OK at a stop
 *   in either library model, the next taking the stream when it starts
 *   again. A request's pipe timeout (FT_SetPipeTimeout's, or the default)
 *   runs from its turn, when the one before it ended: then it ends with
 *   FT_TIMEOUT and what it holds. FT_AbortPipe on 0x83 and FT_Close end
 *   every pending request with FT_OPERATION_ABORTED, the first with the
 *   bytes it holds; an unplug ends them with FT_IO_ERROR, sim_reset with
 *   FT_INVALID_HANDLE. Stream faults count queued reads as stream reads; a
 *   failed request ends with FT_IO_ERROR at its turn and halts the pipe: the
 *   requests behind it stay pending until FT_AbortPipe. A record is found
 *   by itself, not by the handle, so its end can be collected and the
 *   record released after FT_Close; releasing a pending request takes it
 *   out of its queue. A record still pending cannot be queued again
 *   (FT_INVALID_PARAMETER). Under the timing model a request drains the
 *   device from the moment its call's cost is paid, queued behind others or
 *   not. Bytes are written into the request's buffer by the
 *   FT_GetOverlappedResult that reports its end.
 * Null, closed and stale handles give FT_INVALID_HANDLE, unknown pipe ids and
 *   null pointers FT_INVALID_PARAMETER. An injected fault gives FT_IO_ERROR,
 *   except FT_Create's (FT_DEVICE_NOT_OPENED). */

/* Back to the defaults: receiver 0 selected, no bus, one device attached with the factory
 * configuration (four channels, FT245 mode, no optional features: not what the receiver needs), no
 * faults, timeout SIM_DEFAULT_TIMEOUT_MS, scene content, real-time pacing at the commanded rate,
 * the ideal timing model with a receiver buffer of SIM_DEFAULT_RECEIVER_BUFFER bytes, receiver at
 * LO 0 Hz, rate SIM_DEFAULT_SAMPLE_RATE, attenuation, gain and option 0 and gain stage 0xFF (0 dB),
 * serial number 0x7A5E00C0FFEE4417, the SIM_D3XX_1_1 model, driver version word 0x0103000A (1.3.10)
 * and library version word 0x01030008 (1.3.8), tracing off, empty packet log, counters zero.
 * Receiver i has serial number 0x7A5E00C0FFEE4417 + 16 i and otherwise the same defaults. Handles
 * still open are invalidated and the devices they held on a bus given back. The environment
 * variables below are applied last, so programs steered by them keep their choice:
 *   TAVIK_SIM_DEVICES=n             attached devices (0: none)
 *   TAVIK_SIM_CONTENT=scene|counter
 *   TAVIK_SIM_PACING=realtime|unthrottled
 *   TAVIK_SIM_SERIAL=hex            receiver 0's 64-bit serial number; receiver i's is it + 16 i
 *   TAVIK_SIM_STREAM_FAULT_AFTER=n  every stream read after the first n fails
 *   TAVIK_SIM_TIMEOUT_MS=n          the pipes' default timeout
 *   TAVIK_SIM_D3XX=1.0|1.1          the model of FTDI's Linux library
 *   TAVIK_SIM_TIMING=ideal|windows|linux  the timing model (default ideal)
 *   TAVIK_SIM_RECEIVER_BUFFER=n     the receiver's own buffer in bytes
 *   TAVIK_SIM_HICCUP=N/M            a hiccup of N ms every M ms (sim_set_hiccup)
 *   TAVIK_SIM_BUS=name              the bus shared with other processes (sim_set_bus)
 *   TAVIK_SIM_PPM=p                 the receiver's reference error in ppm, fractional
 *                                   (sim_set_reference_ppm)
 *   TAVIK_SIM_CARRIER=HZ:DBFS       one more carrier in the scene (sim_set_extra_carrier)
 * The content, pacing, timing, receiver buffer, hiccup, reference error and carrier variables
 * apply to every receiver.
 * The emulator starts in this state when it is first used, and again when
 * the library is loaded anew after an unload. */
SIM_API void sim_reset(void);

/* Devices and the bridge. Devices 0 .. count - 1 are attached; every index
 * below SIM_MAX_DEVICES keeps its info and stored configuration while
 * detached. Handles on a device that is detached fail as after sim_unplug. */
SIM_API void sim_set_device_count(uint32_t count); /* 0 .. SIM_MAX_DEVICES */
SIM_API bool sim_set_device_info(uint32_t index, const sim_device_info* info);
SIM_API bool sim_get_chip_config(uint32_t index, uint8_t config[SIM_CONFIG_SIZE]);
SIM_API bool sim_set_chip_config(uint32_t index, const uint8_t config[SIM_CONFIG_SIZE]);
SIM_API uint32_t
sim_chip_config_writes(uint32_t index); /* successful FT_SetChipConfiguration calls */
SIM_API void sim_set_versions(uint32_t driver_version, uint32_t library_version);

/* The bus shared with other processes: a plain word of letters, digits, '-'
 * and '_', at most 32 characters; "" shares nothing. False, with nothing
 * changed, for any other name or while this process has a device open. */
SIM_API bool sim_set_bus(const char* name);

/* The receivers. The calls below of the serial number, content, pacing,
 * reference error, extra carrier, reply mode, timing model, hiccup, receiver
 * buffer, samples lost, receiver state and bytes delivered, and those of the
 * command log and the scripted reads, act on the receiver selected: receiver
 * 0 unless this selects another (0 .. SIM_MAX_DEVICES - 1; false and nothing
 * changed otherwise). The selection is the whole process's, and sim_reset
 * selects 0 again. Every other call is the bridge's or the library's, one for
 * the whole process: the pipes' default timeout, the library model, versions,
 * call counts, tracing, unplugging and every fault (a stream read fault
 * counts the stream reads on every bridge). */
SIM_API bool sim_select_receiver(uint32_t index);
SIM_API void sim_set_serial_number(uint64_t serial);
SIM_API void sim_set_content(sim_content content);
SIM_API void sim_set_pacing(sim_pacing pacing);
/* The error of the receiver's reference oscillator, in parts per million
 * (TAVIK_SIM_PPM at sim_reset, 0 without it): told to tune to f, the
 * receiver's LO sits at f x (1 + ppm x 1e-6), so every carrier of the scene
 * shows f x ppm x 1e-6 lower in the baseband than it should. What the
 * receiver was told (sim_get_receiver_state) stays as it was; the stream
 * takes the new LO from its next read. */
SIM_API void sim_set_reference_ppm(double ppm);
/* One more carrier in the scene, beside the four above, at RF frequency_hz
 * and base level base_dbfs (0 or below; a higher level is refused), shown as
 * they are; a frequency of 0 takes it away (sim_reset does too, then
 * TAVIK_SIM_CARRIER=HZ:DBFS, such as 100008000:-70, applies). */
SIM_API void sim_set_extra_carrier(uint64_t frequency_hz, int base_dbfs);
/* Real-time pacing at this many samples per second whatever rate the receiver
 * was told (the content still follows the commanded rate); 0, the default,
 * follows the commanded rate. For driving the stack faster than the
 * receiver's own rates. */
SIM_API void sim_set_pacing_rate(uint32_t samples_per_second);
/* The default timeout of every pipe of every handle, open or still to come,
 * that FT_SetPipeTimeout has not set. */
SIM_API void sim_set_pipe_timeout_ms(uint32_t timeout_ms);
/* How the next replies come; a late mode's countdown left over from an
 * earlier command ends with any new mode. */
SIM_API void sim_set_reply_mode(sim_reply_mode mode, uint32_t arg);
SIM_API void sim_set_d3xx_model(sim_d3xx_model model);
/* The size of the library's own record behind an FT_OVERLAPPED:
 * FT_InitializeOverlapped clears that many bytes from the record it is
 * given, as a library whose record is larger than our declaration would.
 * 0, the default after sim_reset, is sizeof(FT_OVERLAPPED). */
SIM_API void sim_set_overlapped_record_bytes(uint32_t bytes);
/* The timing model; the device starts empty under it, the stream running on. */
SIM_API void sim_set_timing(sim_timing model);
/* A hiccup of the host's scheduler: for the last hold_ms of every every_ms
 * of the stream (counted from its start, or from this call), every caller of the
 * stream pipe (a blocking read, a queued read's FT_ReadPipe or
 * FT_ReadPipeAsync, FT_GetOverlappedResult on one under way) is held back
 * until the hold is over; the stream and the requests pending go on
 * meanwhile. 0, or a hold not shorter than the period, turns it off. */
SIM_API void sim_set_hiccup(uint32_t hold_ms, uint32_t every_ms);
/* The receiver's own buffer in the timing model, in bytes; 0 leaves the
 * chip's FIFO alone. */
SIM_API void sim_set_receiver_buffer(uint32_t bytes);
/* Samples the device dropped since sim_reset under the timing model. */
SIM_API uint64_t sim_stream_samples_lost(void);
SIM_API void sim_get_receiver_state(sim_receiver_state* out);
SIM_API uint64_t sim_stream_bytes_delivered(void);
/* Queued requests on the receiver's stream pipe that have not ended, and
 * (when bytes is given) the bytes they ask for together. */
SIM_API uint32_t sim_stream_requests_pending(uint64_t* bytes);

/* The command log. */
SIM_API uint32_t sim_packet_count(void);
SIM_API bool sim_packet_at(uint32_t index, sim_packet* out);
/* Blocks until at least `count` packets have arrived or timeout_ms passed. */
SIM_API bool sim_wait_packets(uint32_t count, uint32_t timeout_ms);

/* Scripted reads on pipe 0x82: each queued entry is what exactly one
 * FT_ReadPipe on 0x82 returns (cut to the reader's length), before any reply
 * the receiver makes itself. */
SIM_API void sim_queue_reply_read(const uint8_t* data, uint32_t length);
/* The same for a read that fails with the given status. */
SIM_API void sim_queue_reply_failure(uint32_t status);

/* Faults. Each stays until sim_reset unless said otherwise. */
SIM_API void sim_fail_device_count(uint32_t times); /* the next `times` calls fail */
SIM_API void sim_fail_device_list(bool fail);
SIM_API void sim_fail_create(bool fail);
/* FT_Create call number `nth` (1-based, counted from sim_reset) and every
 * later one fail. 0 clears. */
SIM_API void sim_fail_create_from(uint32_t nth);
SIM_API void sim_fail_config_read(bool fail);
SIM_API void sim_fail_config_write(bool fail);
SIM_API void sim_fail_pipe_write(bool fail); /* every FT_WritePipe fails with FT_IO_ERROR */
/* Stream read number `nth` (1-based, counted from sim_reset) fails with
 * FT_IO_ERROR; with `and_after`, every later one fails too. 0 clears. */
SIM_API void sim_fail_stream_read(uint32_t nth, bool and_after);
/* The next stream read to start fails with FT_IO_ERROR, once, whatever its
 * number: a test that reads the count and then names a read may see the
 * stream thread start that read in between. */
SIM_API void sim_fail_next_stream_read(void);
/* The device is pulled out: every later call on its handles fails with
 * FT_IO_ERROR, pending reads end with FT_IO_ERROR, FT_Create finds no device
 * (FT_DEVICE_NOT_FOUND) and the device count is 0. FT_Close still releases
 * such a handle (and reports FT_IO_ERROR). sim_set_device_count attaches
 * devices again; the old handles stay dead. */
SIM_API void sim_unplug(void);

/* With tracing on, the emulator prints one line to standard output for each
 * FT_AbortPipe call, "sim: FT_AbortPipe 0x%02x\n" with the pipe id, so that a
 * test can see it in order with the library's own lines. */
SIM_API void sim_set_trace(bool on);

SIM_API sim_call_counts sim_get_call_counts(void);
/* False for a pipe the bridge lacks or a handle that is not open. */
SIM_API bool sim_get_pipe_timeouts(void* handle, uint8_t pipe, sim_pipe_timeouts* out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAVIK_SIM_SIM_CONTROL_H */
