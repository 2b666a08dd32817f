// Command-line splitting and joining by the rules of the Windows C runtime, so a game
// client started on POSIX receives the arguments it would receive on Windows.
#include <cstring>

#include "port/process.h"

namespace port {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The program name at p: quotes group, backslashes are literal. Leaves p after it.
std::string ReadProgramName(const char*& p) {
  std::string program;
  if (*p == '"') {
    ++p;
    while (*p != '\0' && *p != '"') program += *p++;
    if (*p == '"') ++p;
  } else {
    while (*p != '\0' && !IsBlank(*p)) program += *p++;
  }
  return program;
}

// A run of backslashes at p: 2n before a quote are n backslashes and the quote still
// opens or closes; 2n+1 are n and a literal quote; before anything else they are literal.
void ReadBackslashes(const char*& p, std::string& arg) {
  size_t slashes = 0;
  while (*p == '\\') {
    ++slashes;
    ++p;
  }
  if (*p != '"') {
    arg.append(slashes, '\\');
    return;
  }
  arg.append(slashes / 2, '\\');
  if (slashes % 2 == 1) {
    arg += '"';
    ++p;
  }
}

// One argument after the program name, p at its first character. Leaves p after it.
std::string ReadArgument(const char*& p) {
  std::string arg;
  bool quoted = false;
  while (*p != '\0' && (quoted || !IsBlank(*p))) {
    if (*p == '\\') {
      ReadBackslashes(p, arg);
    } else if (*p == '"') {
      if (quoted && p[1] == '"') {
        arg += '"';
        p += 2;
      } else {
        quoted = !quoted;
        ++p;
      }
    } else {
      arg += *p++;
    }
  }
  return arg;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const char* commandLine) {
  std::vector<std::string> args;
  const char* p = commandLine;
  while (IsBlank(*p)) ++p;
  if (*p == '\0') return args;
  args.push_back(ReadProgramName(p));
  for (;;) {
    while (IsBlank(*p)) ++p;
    if (*p == '\0') break;
    args.push_back(ReadArgument(p));
  }
  return args;
}

namespace {

void AppendQuoted(std::string& out, const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
    out += arg;
    return;
  }
  out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped with one more.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that it stays a quote.
  out.append(slashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string JoinArguments(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    AppendQuoted(out, args[i]);
  }
  return out;
}

}  // namespace port
