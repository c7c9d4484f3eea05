/* The ExtIO interface as this plug-in implements it: the 30 exports (and on
 * Windows the three of its window), their
 * argument and result widths and calling convention, and the host callback.
 * The plug-in defines these functions; a host resolves them by name. */
#ifndef TAVIK_EXTIO_EXTIO_API_H
#define TAVIK_EXTIO_EXTIO_API_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Exports that take arguments clean up their own stack on x86 (stdcall); on
 * x86-64 Windows and on Linux there is one convention. */
#if defined(_WIN32) && !defined(_WIN64)
#define EXTIO_CALL __stdcall
#else
#define EXTIO_CALL
#endif

/* The interface declares some of its exports with C `long`: 32 bits on
 * Windows (both widths), 64 bits on Linux x86-64, where hosts declare them so
 * too and a 64-bit LO passes whole through StartHW and SetHWLO. */
typedef long extio_long;

/* The host's callback, cdecl. The plug-in calls it in two ways:
 * - a block: (samples in the block, 0, 0.0, the block), on the plug-in's
 *   streaming thread; the block is valid until the call returns;
 * - a status call: (-1, one of EXTIO_STATUS_..., 0.0, null).
 * Either is skipped while no callback is set. The plug-in holds none of its
 * locks during a call, so the host may call any export from inside it. */
typedef void (*extio_callback)(int32_t count, int32_t status, float iq_offset, void* data);

/* Status codes, each named for what it tells the host. Which export sends
 * which, and on which thread, is said at the export. */
enum {
  EXTIO_STATUS_RATE_CHANGED = 100,   /* the sample rate changed: GetHWSR has the new one */
  EXTIO_STATUS_LO_CHANGED = 101,     /* the LO is not the one asked for: GetHWLO64 has it */
  EXTIO_STATUS_STOP_REQUESTED = 108, /* please stop: the receiver was closed after a fault */
  EXTIO_STATUS_ATT_CHANGED = 125,    /* the attenuator changed: GetActualAttIdx has it */
  EXTIO_STATUS_Q_FIRST = 135,        /* each sample is Q, then I (ExtIO's own order is I first) */
  EXTIO_STATUS_GAIN_CHANGED = 145,   /* the gain changed: ExtIoGetActualMgcIdx has it */
};

/* What the list exports and the setters return. */
enum {
  EXTIO_ACCEPTED = 0,
  EXTIO_REFUSED = 1, /* nothing was written, stored or sent */
};

/* ExtIoGetSetting for an index that names no setting. */
enum { EXTIO_NO_SUCH_SETTING = -1 };

/* StartHW and StartHW64 when no receiver could be opened. */
enum { EXTIO_START_FAILED = -1 };

/* Hardware types InitHW reports: the form of the sample data. */
enum {
  EXTIO_HW_INT16 = 3,   /* complex int16, four bytes a sample */
  EXTIO_HW_INT32 = 6,   /* complex int32 */
  EXTIO_HW_FLOAT32 = 7, /* complex 32-bit float */
};

/* Each of InitHW's two texts is written as exactly this many bytes: the
 * text, cut to 15 characters, then zero bytes. */
#define EXTIO_HOST_TEXT_BYTES 16

/* ExtIoGetSetting writes each of its two texts bounded to this many bytes,
 * the terminating zero included; the host's buffers hold as many. */
#define EXTIO_SETTING_TEXT_BYTES 1024

/* An environment variable: set to any text but "", the plug-in neither reads
 * nor writes its own settings file (kept for hosts that keep no settings).
 * A program whose runs are wholly its own, such as tavik-rx, sets it. */
#define EXTIO_NO_SETTINGS_FILE_VARIABLE "TAVIK_EXTIO_NO_SETTINGS_FILE"

/* The exports, one X(result, Name, (arguments)) a row; extio/CMakeLists.txt
 * reads the rows too and makes from them the list of what the plug-in
 * exports and, for 32-bit Windows, each one's stdcall name.
 *
 * Threads. Every export may be called at any time, also before InitHW and
 * after CloseHW, from any thread and from several at once, and from inside
 * the callback: a status call on the host's own thread, a block on the
 * streaming thread, the status call 108 on the watchdog's thread. InitHW,
 * StartHW, StartHW64, StopHW and CloseHW take turns. The exports that read
 * or change the receiver (the lists, the setters, the settings) may wait
 * while one of those five opens, starts, stops or closes it; the getters of
 * stored values (GetHWLO, GetHWLO64, GetHWSR, ExtIoGetActualSrateIdx,
 * GetActualAttIdx, ExtIoGetActualMgcIdx), OpenHW, SetCallback, GetStatus
 * and the window's exports never wait. StartHW, StartHW64, StopHW
 * and CloseHW, called from anywhere but a block callback, wait for a block
 * callback in progress to return, and InitHW may wait behind them: a
 * callback must not wait for a thread that is making one of these calls.
 * Each status call is made on the thread named at its export; an export
 * that names none makes none. A host may unload the plug-in as soon as
 * CloseHW has returned, wherever it called it from; it must call CloseHW
 * before it unloads the plug-in.
 */
#define EXTIO_EXPORTS(X)                                                        \
  /* Opens the receiver when none is open (the one the setting "receiver        \
   * serial" names, else the first free one; blocks for the open, up to about   \
   * 5 s for a receiver that does not answer). Sets the sample rate, attenuator \
   * and gain to their defaults (rate index 5, attenuator index 5, gain index   \
   * 2), except those the host restored since the last InitHW, and sends them   \
   * to an open receiver, the rate always. Writes EXTIO_HOST_TEXT_BYTES into    \
   * name (the receiver's name) and model (its serial number), and              \
   * EXTIO_HW_INT16 into hw_type; a null pointer is skipped. Without a          \
   * receiver: name "no receiver", model the serial looked for ("" for the      \
   * first free one), hw_type unwritten. Returns true in every case: OpenHW     \
   * tells whether a receiver opened. The first InitHW since the plug-in was    \
   * loaded, unless the host restored a setting before it, restores the         \
   * plug-in's own settings file, and makes status call 101, on the caller's    \
   * thread, when the LO it holds is outside the receiver's range. */           \
  X(bool, InitHW, (char* name, char* model, int32_t* hw_type))                  \
  /* Makes the status calls 125 and then, unless the setting "I/Q order" is     \
   * "I first", 135, on the caller's thread; opens nothing. Returns whether a   \
   * receiver is open. */                                                       \
  X(bool, OpenHW, (void))                                                       \
  /* StartHW64 for a long LO; returns its result's low 32 bits. */              \
  X(int32_t, StartHW, (extio_long lo_hz))                                       \
  /* Opens the receiver when none is open (as InitHW does, without the          \
   * defaults), ends a streaming thread that runs, sends the rate, attenuator   \
   * and gain the getters report where the receiver was not sent them, tunes    \
   * to lo_hz as SetHWLO64 does (status call 101 on the caller's thread when it \
   * was clamped), starts the receiver's stream, a new streaming thread and,    \
   * when none runs, the watchdog. Returns the samples in each block (4096),    \
   * or EXTIO_START_FAILED without a receiver. From a block callback it         \
   * restarts the stream in place: the thread it runs on goes on streaming. */  \
  X(int64_t, StartHW64, (int64_t lo_hz))                                        \
  /* Ends the streaming thread, waiting for its callback to return, then        \
   * stops the receiver's stream; the receiver stays open. From a block         \
   * callback it stops the stream at once and no block follows that callback.   \
   * Nothing without a receiver. */                                             \
  X(void, StopHW, (void))                                                       \
  /* StopHW, then closes the receiver, ends the watchdog (and on Windows the    \
   * plug-in's window) and joins every thread of the plug-in; once it returns,  \
   * no code of the plug-in runs. Saves the plug-in's settings file, once an    \
   * InitHW has opened a receiver, unless the environment names                 \
   * EXTIO_NO_SETTINGS_FILE_VARIABLE. From a block callback it returns at once  \
   * and the streaming thread closes the receiver when the callback has         \
   * returned; from the status call 108 the watchdog ends when that call        \
   * returns. The settings are kept for the next open. */                       \
  X(void, CloseHW, (void))                                                      \
  /* Sets the callback for every later call; null sets none. */                 \
  X(void, SetCallback, (extio_callback callback))                               \
  /* Returns 0. */                                                              \
  X(int32_t, GetStatus, (void))                                                 \
  /* Does nothing. */                                                           \
  X(void, VersionInfo, (int32_t a, int32_t b, int32_t c))                       \
  /* SetHWLO64 for a long LO; returns its result's low 32 bits. */              \
  X(int32_t, SetHWLO, (extio_long lo_hz))                                       \
  /* Tunes an open receiver to lo_hz, or to the nearer end of its range         \
   * (0 to 12.4 GHz) when lo_hz lies outside it, and stores the frequency used; \
   * the receiver is sent it as the setting "ppm correction" corrects it.       \
   * Returns 0 within the range, the lower end negated below it, the upper end  \
   * above it. Without a receiver, stores lo_hz as it is, sends nothing and     \
   * returns 0. Makes status call 101, on the caller's thread, when the         \
   * frequency used is not lo_hz. */                                            \
  X(int64_t, SetHWLO64, (int64_t lo_hz))                                        \
  /* The stored LO, in a long (its low 32 bits where a long has 32). */         \
  X(extio_long, GetHWLO, (void))                                                \
  /* The stored LO. */                                                          \
  X(int64_t, GetHWLO64, (void))                                                 \
  /* The sample rate in Hz that the receiver runs with, or is sent at its       \
   * next start. */                                                             \
  X(extio_long, GetHWSR, (void))                                                \
  /* Writes the rate of list entry index (0 to 9: 40 MS/s down to 39062 S/s)    \
   * into *rate and returns EXTIO_ACCEPTED; EXTIO_REFUSED without a receiver,   \
   * for another index or a null rate. */                                       \
  X(int32_t, ExtIoGetSrates, (int32_t index, double* rate))                     \
  /* The sample-rate list's entry selected. */                                  \
  X(int32_t, ExtIoGetActualSrateIdx, (void))                                    \
  /* Selects rate entry index and sends it, also when it is the one the         \
   * receiver has: EXTIO_ACCEPTED, or EXTIO_REFUSED as ExtIoGetSrates. */       \
  X(int32_t, ExtIoSetSrate, (int32_t index))                                    \
  /* The bandwidth is not known: 0 for an entry ExtIoGetSrates accepts,         \
   * EXTIO_REFUSED for the others. */                                           \
  X(extio_long, ExtIoGetBandwidth, (int32_t index))                             \
  /* Writes attenuator entry index (0 to 7: -30 to +40 dB in steps of 10)       \
   * into *db and returns EXTIO_ACCEPTED; EXTIO_REFUSED without a receiver, for \
   * another index or a null db. */                                             \
  X(int32_t, GetAttenuators, (int32_t index, float* db))                        \
  /* The attenuator list's entry selected. */                                   \
  X(int32_t, GetActualAttIdx, (void))                                           \
  /* Selects attenuator entry index and sends it, split between the receiver's  \
   * attenuator and its gain stage: EXTIO_ACCEPTED, or EXTIO_REFUSED as         \
   * GetAttenuators. The index last sent to the receiver is accepted, selected  \
   * and not sent again. */                                                     \
  X(int32_t, SetAttenuator, (int32_t index))                                    \
  /* Writes gain entry index (0 to 3: 0 to 30 dB in steps of 10) into *db and   \
   * returns EXTIO_ACCEPTED; EXTIO_REFUSED without a receiver, for another      \
   * index or a null db. */                                                     \
  X(int32_t, ExtIoGetMGCs, (int32_t index, float* db))                          \
  /* The gain list's entry selected. */                                         \
  X(int32_t, ExtIoGetActualMgcIdx, (void))                                      \
  /* Selects gain entry index and sends it, with SetAttenuator's repeat         \
   * rule. EXTIO_ACCEPTED, or EXTIO_REFUSED as ExtIoGetMGCs. */                 \
  X(int32_t, ExtIoSetMGC, (int32_t index))                                      \
  /* The one gain mode, manual: for index 0 writes "MGC" and its zero (4        \
   * bytes) and returns EXTIO_ACCEPTED; EXTIO_REFUSED for another index or a    \
   * null text. Needs no receiver. */                                           \
  X(int32_t, ExtIoGetAGCs, (int32_t index, char* text))                         \
  /* Returns -1: there is no automatic gain control. */                         \
  X(int32_t, ExtIoGetActualAGCidx, (void))                                      \
  /* Returns EXTIO_REFUSED and does nothing. */                                 \
  X(int32_t, ExtIoSetAGC, (int32_t index))                                      \
  /* 1 (show the gain list) for the mode at agc_index 0, else 0. */             \
  X(int32_t, ExtIoShowMGC, (int32_t agc_index))                                 \
  /* Writes setting index's name and value texts (0 "LO frequency", 1           \
   * "sample rate", 2 "att index", 3 "mgc index", 4 "sample rate index", 5      \
   * "ppm correction", 6 "receiver serial", 7 "I/Q order"), each bounded to     \
   * EXTIO_SETTING_TEXT_BYTES, and returns 0; EXTIO_NO_SUCH_SETTING, writing    \
   * nothing, for another index or a null buffer. Needs no receiver. */         \
  X(int32_t, ExtIoGetSetting, (int32_t index, char* description, char* value))  \
  /* Restores setting index from its value text: the getters report it at once, \
   * an open receiver is sent it at once, a closed one by the start that opens  \
   * it (the receiver serial is taken at the next open). A value the receiver   \
   * cannot have (an index off its list, a rate off the list, a frequency that  \
   * is no number, a correction beyond 200 ppm) and an unknown index are        \
   * ignored; an LO outside the range is taken as its nearer end, with status   \
   * call 101 on the caller's thread. Once the host has restored a setting, the \
   * first InitHW leaves the plug-in's settings file alone. */                  \
  X(void, ExtIoSetSetting, (int32_t index, const char* value))

/* The plug-in's own window, exported by the Windows builds alone, read by
 * extio/CMakeLists.txt as EXTIO_EXPORTS is. Each returns at once: the window
 * runs on a thread of its own, from the first ShowGUI or SwitchGUI until
 * CloseHW, and a later InitHW or start lets it be shown again. After a
 * change made in it the window's thread makes status call 100, 125 or 145
 * (the rate, attenuator or gain), and 135 when the I/Q order is set back to
 * Q first. */
#define EXTIO_WINDOW_EXPORTS(X)                            \
  /* Shows the window and brings it to the front. */       \
  X(void, ShowGUI, (void))                                 \
  /* Hides the window; makes none. */                      \
  X(void, HideGUI, (void))                                 \
  /* Shows the window when it is hidden, else hides it. */ \
  X(void, SwitchGUI, (void))

// args is the parenthesised parameter list itself.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define EXTIO_TYPEDEF(result, name, args) typedef result(EXTIO_CALL* name##_fn) args;
EXTIO_EXPORTS(EXTIO_TYPEDEF)
EXTIO_WINDOW_EXPORTS(EXTIO_TYPEDEF)
#undef EXTIO_TYPEDEF

#endif /* TAVIK_EXTIO_EXTIO_API_H */
