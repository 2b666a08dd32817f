// A stand-in for the game client kesexe.exe in tests: records how it was started by
// appending its whole command line, as one line, to the file that KESEXE_RECORD names
// (or kesexe_record.txt beside itself), then exits 0.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main() {
  char record[MAX_PATH];
  DWORD n = GetEnvironmentVariableA("KESEXE_RECORD", record, sizeof record);
  std::string path;
  if (n > 0 && n < sizeof record) {
    path.assign(record, n);
  } else {
    char self[MAX_PATH];
    DWORD len = GetModuleFileNameA(nullptr, self, sizeof self);
    path.assign(self, len);
    path = path.substr(0, path.find_last_of("\\/") + 1) + "kesexe_record.txt";
  }
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return 2;
  const char* line = GetCommandLineA();
  std::fwrite(line, 1, std::strlen(line), f);
  std::fputc('\n', f);
  std::fclose(f);
  return 0;
}
