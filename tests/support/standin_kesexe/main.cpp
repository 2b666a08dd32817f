// A stand-in for the game client kesexe.exe in end-to-end tests: appends each of its
// arguments as one line to the file that KESEXE_RECORD names, then exits 0.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* record = std::getenv("KESEXE_RECORD");
  if (record == nullptr || *record == '\0') return 0;
  FILE* f = std::fopen(record, "ab");
  if (f == nullptr) return 2;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return 0;
}
