// Traces: nowhere by default; one appended line each when KESPATCH_TRACE_FILE names a file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ui/trace.h"
#include "support/temp_folder.h"

namespace {

// An empty value removes the variable under _putenv_s but leaves it set and empty under setenv.
void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

TEST(Trace, FileTargetAppendsOneLinePerTraceUntranslated) {
  TempFolder folder;
  SetEnv("KESPATCH_TRACE_FILE", "");
  EXPECT_FALSE(InstallTraceFileFromEnvironment());
  EXPECT_EQ(TraceHook, &TraceNothing);

  SetEnv("KESPATCH_TRACE_FILE", (folder.Path() / "trace.log").string().c_str());
  ASSERT_TRUE(InstallTraceFileFromEnvironment());
  TraceHook("받을 파일 정보 %d. %s %d", 3, "a.kgz", 100);
  TraceHook("second");
  // The hook is global and outlives this test, so later traces would still go through it.
  TraceHook = TraceNothing;
  SetEnv("KESPATCH_TRACE_FILE", "");
  std::vector<uint8_t> bytes = ReadFileBytes("trace.log");
  // Neither format string ends in a newline, so each \n comes from the hook; \r\n would fail the
  // match.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("받을 파일 정보 3. a.kgz 100\nsecond\n"));
}

}  // namespace
