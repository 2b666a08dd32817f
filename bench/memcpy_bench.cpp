// memcpy_bench: the speed of copying a file-sized block in memory, the floor under any
// download that moves its bytes through user space. Prints one JSON object on stdout.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: memcpy_bench [--mib N] [--repeat N]\n"
               "\n"
               "Copies a block of N MiB (default 256) with memcpy, repeat times (default 5), after\n"
               "touching both blocks once; prints the best and the mean copy time as JSON.\n");
}

}  // namespace

int main(int argc, char** argv) {
  long mib = 256;
  long repeat = 5;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    // A flag given last, with no value after it, fails the i + 1 < argc test and ends up reported
    // as an unknown argument.
    if ((arg == "--mib" || arg == "--repeat") && i + 1 < argc) {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      // Trailing characters, as in "12x", leave end short of the terminator; an empty value parses
      // as 0 and is turned away by the lower bound.
      if (*end != '\0' || v < 1 || v > 65536) {
        std::fprintf(stderr, "memcpy_bench: %s wants a number from 1 to 65536\n", arg.c_str());
        return 2;
      }
      (arg == "--mib" ? mib : repeat) = v;
    } else {
      std::fprintf(stderr, "memcpy_bench: unknown argument %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    }
  }
  size_t bytes = static_cast<size_t>(mib) << 20;
  // Filling both vectors writes to their pages before the clock starts, so first-touch page faults
  // stay out of the timed copies.
  std::vector<unsigned char> from(bytes, 0x5a);
  std::vector<unsigned char> to(bytes, 0);
  double best = 1e30;
  double sum = 0;
  for (long r = 0; r < repeat; ++r) {
    // Pass r stores r's low byte at index r, so the source differs between passes; this happens
    // before the clock starts.
    from[static_cast<size_t>(r) % bytes] = static_cast<unsigned char>(r);
    auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s);
    sum += s;
  }
  // Keep the copy observable so it cannot be optimised away.
  unsigned check = 0;
  // One byte per 4096 is enough: with the defaults that is 65536 reads, to[0] being 0 and the
  // others 90, so check is 5898150.
  for (size_t i = 0; i < bytes; i += 4096) check += to[i];
  std::printf("{\"bytes\": %zu, \"repeat\": %ld, \"best_s\": %.6f, \"mean_s\": %.6f, \"check\": %u}\n", bytes, repeat,
              best, sum / static_cast<double>(repeat), check);
  return 0;
}
