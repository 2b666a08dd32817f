// Splitting a command line the way the Windows C runtime does, so the game client gets the
// same arguments on every platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port/process.h"

namespace {

TEST(SplitCommandLine, FollowsTheWindowsRuntimeRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"kesexe.exe 1kes1 ", {"kesexe.exe", "1kes1"}},
      {"kesexe.exe 1kes1 -x abc", {"kesexe.exe", "1kes1", "-x", "abc"}},
      {"  kesexe.exe\t1kes1   a  ", {"kesexe.exe", "1kes1", "a"}},
      {"kesexe.exe \"two words\" x", {"kesexe.exe", "two words", "x"}},
      {"kesexe.exe a\"b c\"d", {"kesexe.exe", "ab cd"}},
      {"kesexe.exe \\\"quoted\\\"", {"kesexe.exe", "\"quoted\""}},
      {"kesexe.exe a\\\\\"b c\"", {"kesexe.exe", "a\\b c"}},
      {"kesexe.exe a\\\\\\\"b", {"kesexe.exe", "a\\\"b"}},
      {"kesexe.exe C:\\game\\path", {"kesexe.exe", "C:\\game\\path"}},
      {"kesexe.exe \"\"", {"kesexe.exe", ""}},
      {"kesexe.exe \"a\"\"b\"", {"kesexe.exe", "a\"b"}},
      {"kesexe.exe $(rm -rf x) ;|&", {"kesexe.exe", "$(rm", "-rf", "x)", ";|&"}},
      {"\"C:\\Program Files\\kesexe.exe\" 1kes1", {"C:\\Program Files\\kesexe.exe", "1kes1"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(port::SplitCommandLine(c.line), c.args) << c.line;
  }
}

}  // namespace
