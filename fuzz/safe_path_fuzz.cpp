// Fuzz target: the name confinement rule, against an oracle of its own.
//
// Input: a received name (up to its first NUL). When IsSafeRelativePath accepts it, the
// name must stay inside the game folder however it is read:
// - POSIX: backslashes are separators too (the client maps them), and the lexically
//   normal path below a folder must stay below it;
// - Windows: each component is seen as Windows sees it, with trailing dots and blanks
//   dropped and a reserved device stem (CON, NUL, COM1, ...) being a device; the path
//   must not be absolute, carry a drive or stream (':'), name a device or climb out.
// A refusal must name its rule.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "install/safe_path.h"

namespace {

void Fail(const std::string& name, const char* why) {
  fprintf(stderr, "\n*** accepted name \"%s\": %s\n", name.c_str(), why);
  abort();
}

std::vector<std::string> Components(const std::string& name) {
  std::vector<std::string> parts(1);
  for (char c : name) {
    if (c == '/' || c == '\\') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool IsDevice(const std::string& component) {
  std::string stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  stem = Upper(stem);
  static const char* kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* d : kDevices) {
    if (stem == d) return true;
  }
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1' &&
         stem[3] <= '9';
}

void CheckPosix(const std::string& name) {
  std::string slashed = name;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  if (!slashed.empty() && slashed[0] == '/') Fail(name, "absolute on POSIX");
  const std::filesystem::path root("/game");
  std::string normal = (root / slashed).lexically_normal().string();
  if (normal.compare(0, 6, "/game/") != 0 || normal.size() <= 6) Fail(name, "leaves the folder on POSIX");
}

void CheckWindows(const std::string& name) {
  if (name.find(':') != std::string::npos) Fail(name, "drive letter or stream on Windows");
  int depth = 0;
  std::vector<std::string> parts = Components(name);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string part = parts[i];
    if (IsDevice(part)) Fail(name, "names a device on Windows");
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.pop_back();
    if (part.empty()) {
      if (i == 0) Fail(name, "absolute on Windows");
      // "a\\b" or "a\ .\b": an empty component is the same folder, harmless but refused
      // by the rule; reaching here means the rule let it through, which it must not.
      Fail(name, "empty or all-dot component on Windows");
    }
    if (part == "..") --depth;
    if (depth < 0) Fail(name, "climbs out on Windows");
    if (part != "." && part != "..") ++depth;
  }
  if (depth <= 0) Fail(name, "names the game folder itself on Windows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1024) return 0;
  std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  const char* reason = nullptr;
  if (!install::IsSafeRelativePath(name.c_str(), &reason)) {
    if (reason == nullptr || reason[0] == '\0') {
      fprintf(stderr, "\n*** refused \"%s\" without a reason\n", name.c_str());
      abort();
    }
    return 0;
  }
  CheckPosix(name);
  CheckWindows(name);
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) Fail(name, "control character");
  }
  return 0;
}
