// settings_folder_launcher PROGRAM [ARGUMENTS...]: runs a Windows test program
// with APPDATA set to the test's own folder, given as XDG_CONFIG_HOME, so
// that the plug-in's settings file goes there and not into the user's
// folder. wine sets APPDATA from its prefix in every process it starts from
// outside, whatever the environment says; a Windows parent's environment is
// inherited as it is. Standard input and output are the launcher's, and its
// exit code is the program's.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The command line past the launcher's own name, as it was given.
wchar_t* program_command_line() {
  wchar_t* at = GetCommandLineW();
  if (*at == L'"') {
    ++at;
    while (*at != L'\0' && *at != L'"') ++at;
    if (*at == L'"') ++at;
  } else {
    while (*at != L'\0' && *at != L' ' && *at != L'\t') ++at;
  }
  while (*at == L' ' || *at == L'\t') ++at;
  return at;
}

// XDG_CONFIG_HOME as a Windows path: under wine a Unix path, which wine
// translates; on Windows already one.
bool set_appdata() {
  const char* folder = std::getenv("XDG_CONFIG_HOME");
  if (folder == nullptr || folder[0] == '\0') return true;  // left as it is
  using to_dos_fn = wchar_t*(CDECL*)(const char*);
  auto to_dos = reinterpret_cast<to_dos_fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (to_dos != nullptr && folder[0] == '/') {
    wchar_t* dos = to_dos(folder);
    if (dos == nullptr) return false;
    const bool ok = SetEnvironmentVariableW(L"APPDATA", dos) != 0;
    HeapFree(GetProcessHeap(), 0, dos);
    return ok;
  }
  return SetEnvironmentVariableA("APPDATA", folder) != 0;
}

}  // namespace

int main() {
  // CreateProcessW may write into the text it is given.
  std::wstring command = program_command_line();
  if (command.empty()) {
    std::fprintf(stderr, "usage: settings_folder_launcher PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  if (!set_appdata()) {
    std::fprintf(stderr, "settings_folder_launcher: cannot set APPDATA from XDG_CONFIG_HOME\n");
    return 2;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "settings_folder_launcher: cannot start %ls (error %lu)\n",
                 command.c_str(), GetLastError());
    return 2;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}
