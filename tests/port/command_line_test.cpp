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

// What the Linux client passes on: its own arguments, joined so that the game client
// splits them back into the same arguments.
TEST(JoinArguments, RoundTripsThroughTheSplit) {
  struct Case {
    std::vector<std::string> args;
    const char* joined;
  } cases[] = {
      {{"-x", "abc"}, "-x abc"},
      {{"a b", "x"}, "\"a b\" x"},
      {{""}, "\"\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"\"", "a\"b"}, "\"\\\"\" \"a\\\"b\""},
      {{"C:\\dir\\", "x"}, "C:\\dir\\ x"},
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
      {{"a\\\"b"}, "\"a\\\\\\\"b\""},
      {{"\xB0\xA1 \xB3\xAA"}, "\"\xB0\xA1 \xB3\xAA\""},  // code page 949 text
      {{"$(rm -rf x)", ";|&"}, "\"$(rm -rf x)\" ;|&"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    const std::string joined = port::JoinArguments(c.args);
    EXPECT_EQ(joined, c.joined);
    std::vector<std::string> expected{"kesexe.exe", "1kes1"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(port::SplitCommandLine(("kesexe.exe 1kes1 " + joined).c_str()), expected) << joined;
  }
}

}  // namespace
