// Our declarations of the FTDI D3XX calls, types and records that the USB
// transport uses. Written from the library's published interface: every call
// uses Windows's WINAPI convention (__stdcall on x86), and the integer types
// are 32 bits wide on every platform, x86-64 Linux included. The vendor's
// Windows DLL and its Linux libftd3xx differ only in the pipe calls' last
// argument; everything else is shared.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define FT_API __stdcall
#else
#define FT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t FT_STATUS;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef uint16_t USHORT;
typedef uint8_t UCHAR;
typedef int32_t BOOL;
typedef void* FT_HANDLE;

enum {
  FT_OK = 0,
  FT_INVALID_HANDLE = 1,
  FT_DEVICE_NOT_FOUND = 2,
  FT_DEVICE_NOT_OPENED = 3,
  FT_IO_ERROR = 4,
  FT_INSUFFICIENT_RESOURCES = 5,
  FT_INVALID_PARAMETER = 6,
  FT_TIMEOUT = 19,
  FT_OPERATION_ABORTED = 20,
  FT_IO_PENDING = 24,     // a queued request is under way
  FT_IO_INCOMPLETE = 25,  // FT_GetOverlappedResult without waiting: still under way
  FT_OTHER_ERROR = 32,
};

// FT_Create's flag: its first argument is a device index, not a text.
enum { FT_OPEN_BY_INDEX = 0x10 };

// Bits of FT_DEVICE_LIST_INFO_NODE.Flags.
enum {
  FT_FLAGS_OPENED = 0x1,
  FT_FLAGS_HISPEED = 0x2,
  FT_FLAGS_SUPERSPEED = 0x4,
};

// The FT60x chip configuration as stored in the bridge, 152 bytes. The
// transport changes only the four FIFO fields and passes every other byte
// through untouched, so those stay opaque here.
typedef struct FT_60XCONFIGURATION {
  USHORT VendorID;
  USHORT ProductID;
  UCHAR StringDescriptors[128];
  UCHAR PowerAndReserved[5];
  UCHAR FIFOClock;                // 0 = 100 MHz
  UCHAR FIFOMode;                 // 0 = FT245, 1 = FT600
  UCHAR ChannelConfig;            // 0 = 4CH, 1 = 2CH, 2 = 1CH, 3 = 1CH OUT, 4 = 1CH IN
  USHORT OptionalFeatureSupport;  // little-endian bit set
  UCHAR GpioAndFlash[10];
} FT_60XCONFIGURATION;

// One entry of the device list.
typedef struct FT_DEVICE_LIST_INFO_NODE {
  ULONG Flags;
  ULONG Type;
  ULONG ID;
  DWORD LocId;
  char SerialNumber[16];
  char Description[32];
  FT_HANDLE ftHandle;
} FT_DEVICE_LIST_INFO_NODE;

FT_STATUS FT_API FT_Create(void* pvArg, DWORD dwFlags, FT_HANDLE* pftHandle);
FT_STATUS FT_API FT_Close(FT_HANDLE ftHandle);
FT_STATUS FT_API FT_CreateDeviceInfoList(DWORD* lpdwNumDevs);
FT_STATUS FT_API FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* ptDest, DWORD* lpdwNumDevs);
FT_STATUS FT_API FT_GetDriverVersion(FT_HANDLE ftHandle, DWORD* lpdwVersion);
FT_STATUS FT_API FT_GetLibraryVersion(DWORD* lpdwVersion);
FT_STATUS FT_API FT_GetChipConfiguration(FT_HANDLE ftHandle, void* pvConfiguration);
FT_STATUS FT_API FT_SetChipConfiguration(FT_HANDLE ftHandle, void* pvConfiguration);
#if defined(_WIN32)
// The last argument is an OVERLAPPED structure; with none (null) a call is
// synchronous and waits up to the pipe's timeout (FT_SetPipeTimeout).
#define FT_PIPE_CALLS_TAKE_TIMEOUT 0
FT_STATUS FT_API FT_WritePipe(FT_HANDLE ftHandle, UCHAR ucPipeID, UCHAR* pucBuffer,
                              ULONG ulBufferLength, ULONG* pulBytesTransferred, void* pOverlapped);
FT_STATUS FT_API FT_ReadPipe(FT_HANDLE ftHandle, UCHAR ucPipeID, UCHAR* pucBuffer,
                             ULONG ulBufferLength, ULONG* pulBytesTransferred, void* pOverlapped);
#else
// The last argument is the call's own timeout in milliseconds: 0 returns at
// once with what the pipe holds, or FT_TIMEOUT when it holds nothing.
#define FT_PIPE_CALLS_TAKE_TIMEOUT 1
FT_STATUS FT_API FT_WritePipe(FT_HANDLE ftHandle, UCHAR ucPipeID, UCHAR* pucBuffer,
                              ULONG ulBufferLength, ULONG* pulBytesTransferred,
                              DWORD dwTimeoutInMs);
FT_STATUS FT_API FT_ReadPipe(FT_HANDLE ftHandle, UCHAR ucPipeID, UCHAR* pucBuffer,
                             ULONG ulBufferLength, ULONG* pulBytesTransferred, DWORD dwTimeoutInMs);
#endif
// A queued (overlapped) request: Windows' own OVERLAPPED record, whose event
// FT_InitializeOverlapped makes and FT_ReleaseOverlapped frees. A request is
// queued by the read call given the record (FT_ReadPipe on Windows,
// FT_ReadPipeAsync with the FIFO's index, 0 to 3, on Linux), which returns
// FT_IO_PENDING; FT_GetOverlappedResult gives its end, waiting for it or not
// (FT_IO_INCOMPLETE while it is under way). Requests on one pipe end in the
// order they were queued; FT_AbortPipe ends every one still pending with
// FT_OPERATION_ABORTED.
typedef struct FT_OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  void* hEvent;
} FT_OVERLAPPED;

FT_STATUS FT_API FT_InitializeOverlapped(FT_HANDLE ftHandle, FT_OVERLAPPED* pOverlapped);
FT_STATUS FT_API FT_ReleaseOverlapped(FT_HANDLE ftHandle, FT_OVERLAPPED* pOverlapped);
FT_STATUS FT_API FT_GetOverlappedResult(FT_HANDLE ftHandle, FT_OVERLAPPED* pOverlapped,
                                        ULONG* pulBytesTransferred, BOOL bWait);
#if !defined(_WIN32)
FT_STATUS FT_API FT_ReadPipeAsync(FT_HANDLE ftHandle, UCHAR ucFifoIndex, UCHAR* pucBuffer,
                                  ULONG ulBufferLength, ULONG* pulBytesTransferred,
                                  FT_OVERLAPPED* pOverlapped);
#endif

// One pipe's timeout on one handle; every pipe starts with the driver's default (5 s).
FT_STATUS FT_API FT_SetPipeTimeout(FT_HANDLE ftHandle, UCHAR ucPipeID, DWORD dwTimeoutInMs);
FT_STATUS FT_API FT_AbortPipe(FT_HANDLE ftHandle, UCHAR ucPipeID);

#ifdef __cplusplus
}  // extern "C"

// The calls without which no receiver can be driven, by the names the D3XX
// library exports them under: a library that lacks one is unusable.
inline constexpr const char* d3xx_receiver_calls[] = {"FT_Create",
                                                      "FT_Close",
                                                      "FT_CreateDeviceInfoList",
                                                      "FT_GetDeviceInfoList",
                                                      "FT_GetDriverVersion",
                                                      "FT_GetLibraryVersion",
                                                      "FT_GetChipConfiguration",
                                                      "FT_SetChipConfiguration",
                                                      "FT_SetPipeTimeout",
                                                      "FT_WritePipe",
                                                      "FT_ReadPipe",
                                                      "FT_AbortPipe"};

// A library that stands in for FTDI's, such as the emulated bridge, exports
// this call too, returning nonzero; FTDI's has no such name. It is looked up
// at run time and never imported, so FTDI's library takes the emulator's
// place unchanged.
inline constexpr char d3xx_emulated_call[] = "tavik_d3xx_emulated";
using d3xx_emulated_fn = int (*)();

static_assert(sizeof(FT_STATUS) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4 &&
              sizeof(BOOL) == 4);
static_assert(sizeof(FT_60XCONFIGURATION) == 152);
static_assert(offsetof(FT_60XCONFIGURATION, StringDescriptors) == 4);
static_assert(offsetof(FT_60XCONFIGURATION, FIFOClock) == 137);
static_assert(offsetof(FT_60XCONFIGURATION, FIFOMode) == 138);
static_assert(offsetof(FT_60XCONFIGURATION, ChannelConfig) == 139);
static_assert(offsetof(FT_60XCONFIGURATION, OptionalFeatureSupport) == 140);
static_assert(offsetof(FT_60XCONFIGURATION, GpioAndFlash) == 142);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, Flags) == 0);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, Type) == 4);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, ID) == 8);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, LocId) == 12);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, SerialNumber) == 16);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, Description) == 32);
static_assert(offsetof(FT_DEVICE_LIST_INFO_NODE, ftHandle) == 64);
static_assert(sizeof(FT_DEVICE_LIST_INFO_NODE) == (sizeof(void*) == 8 ? 72 : 68));
static_assert(sizeof(FT_OVERLAPPED) == (sizeof(void*) == 8 ? 32 : 20));
static_assert(offsetof(FT_OVERLAPPED, hEvent) == (sizeof(void*) == 8 ? 24 : 16));
#endif
