/*
 * Gives the project its file and environment access on Windows: text goes in and out as UTF-8, and
 * the wide Win32 calls do the work. Paths and names pass through wide_text first, so invalid UTF-8
 * fails before the system is asked. Replacing a file is a chain: linked_file finds the real
 * target, append_hex helps to name a temporary file beside it, write_all fills that file, and a
 * move puts it in place. The functions share no state.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>
#include <new>

#include "platform/files.h"
#include "platform/os.h"

namespace os {

namespace {

// A UTF-8 text as UTF-16, on the heap (our threads' stacks are small); null
// when it is not valid UTF-8.
wchar_t* wide_text(const char* text) {
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (length <= 0) return nullptr;
  auto* wide = new (std::nothrow) wchar_t[static_cast<std::size_t>(length)];
  if (wide == nullptr) return nullptr;
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, length);
  return wide;
}

// Appends v in hexadecimal.
wchar_t* append_hex(wchar_t* at, unsigned long long v) {
  // Leading zeros are skipped but the last digit is kept: 0x1a3 brings shift down from 60 to 8 and
  // writes 1, a, 3, while 0 writes a single 0. No terminator is written.
  int shift = 60;
  while (shift > 0 && (v >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *at++ = L"0123456789abcdef"[(v >> shift) & 0xf];
  return at;
}

bool write_all(HANDLE h, const char* data, std::size_t length) {
  while (length > 0) {
    const DWORD chunk = length > 0x40000000 ? 0x40000000 : static_cast<DWORD>(length);
    DWORD written = 0;
    // A write of no bytes counts as failure, since length would never shrink and the loop would
    // not end.
    if (!WriteFile(h, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    length -= written;
  }
  return true;
}

// The file that a symbolic link (or another reparse point) leads to, as the
// system names it, on the heap; the path itself for anything else, and for a
// link whose file is not there. Null when it runs out of memory.
wchar_t* linked_file(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  // Without FILE_FLAG_OPEN_REPARSE_POINT the open follows the link; access 0 is enough to ask for
  // a name.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    h = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  DWORD length = 0;
  wchar_t* file = nullptr;
  if (h != INVALID_HANDLE_VALUE) {
    // With no buffer the call returns the room needed, zero included. A name that fits is then
    // counted without the zero, so length or more means that it grew in between.
    length = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
    file = length > 0 ? new (std::nothrow) wchar_t[length] : nullptr;
    if (file != nullptr &&
        GetFinalPathNameByHandleW(h, file, length, FILE_NAME_NORMALIZED) >= length) {
      delete[] file;
      file = nullptr;
    }
    CloseHandle(h);
  }
  if (file != nullptr) return file;
  length = static_cast<DWORD>(std::wcslen(path)) + 1;
  file = new (std::nothrow) wchar_t[length];
  if (file != nullptr) std::wcscpy(file, path);
  return file;
}

}  // namespace

bool user_settings_folder(char* out, std::size_t cap) {
  const DWORD length = GetEnvironmentVariableW(L"APPDATA", nullptr, 0);
  if (length <= 1) return false;  // unset or empty
  auto* wide = new (std::nothrow) wchar_t[length];
  if (wide == nullptr) return false;
  bool ok = GetEnvironmentVariableW(L"APPDATA", wide, length) == length - 1;
  if (ok) {
    std::size_t n = length - 1;
    while (n > 0 && (wide[n - 1] == L'\\' || wide[n - 1] == L'/')) wide[--n] = L'\0';
    const int bytes =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
    ok = n > 0 && bytes > 0 && static_cast<std::size_t>(bytes) <= cap &&
         WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, out, bytes, nullptr,
                             nullptr) == bytes;
  }
  delete[] wide;
  return ok;
}

bool environment_has(const char* name) {
  wchar_t* wide = wide_text(name);
  if (wide == nullptr) return false;
  const DWORD length = GetEnvironmentVariableW(wide, nullptr, 0);  // with its terminating zero
  delete[] wide;
  return length > 1;
}

bool make_folder(const char* path) {
  wchar_t* wide = wide_text(path);
  if (wide == nullptr) return false;
  bool ok = CreateDirectoryW(wide, nullptr) != 0;
  // A folder that is already there is success, but a file of that name is not.
  if (!ok && GetLastError() == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = GetFileAttributesW(wide);
    ok = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  delete[] wide;
  return ok;
}

bool read_regular_file(const char* path, char* out, std::size_t cap, std::size_t* length,
                       bool* more) {
  wchar_t* wide = wide_text(path);
  if (wide == nullptr) return false;
  // Others may go on reading, writing or replacing it meanwhile.
  HANDLE h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  delete[] wide;
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  std::size_t got = 0;
  while (ok && got < cap) {
    const std::size_t left = cap - got;
    DWORD n = 0;
    if (!ReadFile(h, out + got, left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left), &n,
                  nullptr))
      ok = false;
    if (n == 0) break;
    got += n;
  }
  // A full buffer does not tell whether the file ends there, so one more byte is tried: with cap
  // 100, a file of 100 bytes sets more to false and one of 101 sets it to true.
  char extra;
  DWORD n = 0;
  const bool beyond = ok && got == cap && ReadFile(h, &extra, 1, &n, nullptr) && n > 0;
  CloseHandle(h);
  if (!ok) return false;
  *length = got;
  *more = beyond;
  return true;
}

bool replace_file(const char* path, const char* data, std::size_t length) {
  // Named for the process and thread, so that two writers never share one.
  constexpr std::size_t suffix = 48;
  wchar_t* named = wide_text(path);
  // A link the user made stays: the file it leads to is the one replaced.
  wchar_t* target = named != nullptr ? linked_file(named) : nullptr;
  delete[] named;
  wchar_t* temp = nullptr;
  if (target != nullptr) {
    // The name grows by at most 39 characters: a dot, 16 digits, a dash, 16 digits, .tmp and the
    // zero.
    temp = new (std::nothrow) wchar_t[std::wcslen(target) + suffix];
    if (temp != nullptr) std::wcscpy(temp, target);
  }
  bool ok = false;
  if (target != nullptr && temp != nullptr) {
    wchar_t* at = temp + std::wcslen(temp);
    *at++ = L'.';
    at = append_hex(at, GetCurrentProcessId());
    *at++ = L'-';
    at = append_hex(at, current_thread_id());
    std::wcscpy(at, L".tmp");
    HANDLE h =
        CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      ok = write_all(h, data, length) && FlushFileBuffers(h);
      // CloseHandle stands first so that it runs after a failed write too. The file was opened
      // without sharing, so it must be closed before it can be moved.
      ok = CloseHandle(h) && ok;
      // Until here the target has its old content, and the flush came first so that its name does
      // not pass to data still unwritten.
      ok = ok && MoveFileExW(temp, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
      if (!ok) DeleteFileW(temp);
    }
  }
  delete[] target;
  delete[] temp;
  return ok;
}

}  // namespace os
