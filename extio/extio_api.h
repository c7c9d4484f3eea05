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

/* The host's callback, cdecl: (sample count or -1, status code, 0.0, block or
 * null). */
typedef void (*extio_callback)(int32_t count, int32_t status, float iq_offset, void* data);

/* Status codes the plug-in sends through the callback. */
enum {
  EXTIO_STATUS_LO_CHANGED = 101,     /* the LO was clamped to the device's range */
  EXTIO_STATUS_STOP_REQUESTED = 108, /* the device was closed after a fault: please stop */
  EXTIO_STATUS_OPEN_FIRST = 125,     /* the two calls that OpenHW makes; */
  EXTIO_STATUS_OPEN_SECOND = 135,    /* the second says "Q first", and is left out for I first */
  /* Sent from the plug-in's window after a change made there: the host
   * reads the value back (GetHWSR, GetActualAttIdx, ExtIoGetActualMgcIdx). */
  EXTIO_STATUS_RATE_CHANGED = 100,
  EXTIO_STATUS_ATT_CHANGED = 125,
  EXTIO_STATUS_GAIN_CHANGED = 145,
};

/* Hardware types InitHW reports: the form of the sample data. */
enum {
  EXTIO_HW_INT16 = 3,   /* complex int16, four bytes a sample */
  EXTIO_HW_INT32 = 6,   /* complex int32 */
  EXTIO_HW_FLOAT32 = 7, /* complex 32-bit float */
};

/* An environment variable: set to any text but "", the plug-in neither reads
 * nor writes its own settings file (kept for hosts that keep no settings).
 * A program whose runs are wholly its own, such as tavik-rx, sets it. */
#define EXTIO_NO_SETTINGS_FILE_VARIABLE "TAVIK_EXTIO_NO_SETTINGS_FILE"

/* The export table, one typedef per export. extio/CMakeLists.txt reads it
 * too, one X(result, Name, (arguments)) a row, and makes from it the list of
 * what the plug-in exports and, for 32-bit Windows, each one's stdcall name. */
#define EXTIO_EXPORTS(X)                                                       \
  X(bool, InitHW, (char* name, char* model, int32_t* hw_type))                 \
  X(bool, OpenHW, (void))                                                      \
  X(int32_t, StartHW, (extio_long lo_hz))                                      \
  X(int64_t, StartHW64, (int64_t lo_hz))                                       \
  X(void, StopHW, (void))                                                      \
  X(void, CloseHW, (void))                                                     \
  X(void, SetCallback, (extio_callback callback))                              \
  X(int32_t, GetStatus, (void))                                                \
  X(void, VersionInfo, (int32_t a, int32_t b, int32_t c))                      \
  X(int32_t, SetHWLO, (extio_long lo_hz))                                      \
  X(int64_t, SetHWLO64, (int64_t lo_hz))                                       \
  X(extio_long, GetHWLO, (void))                                               \
  X(int64_t, GetHWLO64, (void))                                                \
  X(extio_long, GetHWSR, (void))                                               \
  X(int32_t, ExtIoGetSrates, (int32_t index, double* rate))                    \
  X(int32_t, ExtIoGetActualSrateIdx, (void))                                   \
  X(int32_t, ExtIoSetSrate, (int32_t index))                                   \
  X(extio_long, ExtIoGetBandwidth, (int32_t index))                            \
  X(int32_t, GetAttenuators, (int32_t index, float* db))                       \
  X(int32_t, GetActualAttIdx, (void))                                          \
  X(int32_t, SetAttenuator, (int32_t index))                                   \
  X(int32_t, ExtIoGetMGCs, (int32_t index, float* db))                         \
  X(int32_t, ExtIoGetActualMgcIdx, (void))                                     \
  X(int32_t, ExtIoSetMGC, (int32_t index))                                     \
  X(int32_t, ExtIoGetAGCs, (int32_t index, char* text))                        \
  X(int32_t, ExtIoGetActualAGCidx, (void))                                     \
  X(int32_t, ExtIoSetAGC, (int32_t index))                                     \
  X(int32_t, ExtIoShowMGC, (int32_t agc_index))                                \
  X(int32_t, ExtIoGetSetting, (int32_t index, char* description, char* value)) \
  X(void, ExtIoSetSetting, (int32_t index, const char* value))

/* The plug-in's own window, exported by the Windows builds alone, read by
 * extio/CMakeLists.txt as EXTIO_EXPORTS is. */
#define EXTIO_WINDOW_EXPORTS(X) \
  X(void, ShowGUI, (void))      \
  X(void, HideGUI, (void))      \
  X(void, SwitchGUI, (void))

// args is the parenthesised parameter list itself.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define EXTIO_TYPEDEF(result, name, args) typedef result(EXTIO_CALL* name##_fn) args;
EXTIO_EXPORTS(EXTIO_TYPEDEF)
EXTIO_WINDOW_EXPORTS(EXTIO_TYPEDEF)
#undef EXTIO_TYPEDEF

#endif /* TAVIK_EXTIO_EXTIO_API_H */
