// A libftd3xx.so that loads but has only two of the calls a receiver needs,
// as a broken or foreign installation of the vendor's library would.
#include "d3xx/d3xx.h"

FT_STATUS FT_Create(void* pvArg, DWORD dwFlags, FT_HANDLE* pftHandle) {
  (void)pvArg;
  (void)dwFlags;
  *pftHandle = 0;
  return FT_DEVICE_NOT_FOUND;
}

FT_STATUS FT_Close(FT_HANDLE ftHandle) {
  (void)ftHandle;
  return FT_OK;
}
