// kespatch: the Linux patch client. Start-up in the order of the Windows program where it
// has a meaning here: the command line, one instance per user, traces, the catalogue, the
// front end with its progress dialog, the patch and network threads, the loop.
#include <langinfo.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ui/message_catalogue.h"
#include "app/posix/single_instance.h"
#include "app/posix/terminal_ui.h"
#include "ui/run_flag.h"
#include "ui/trace.h"
#include "ui/ui.h"
#include "patching/patch_client.h"
#include "patching/worker_threads.h"
#include "port/process.h"
#include "protocol/protocol.h"
#include "port/files.h"
#include "port/self_update.h"
#include "publisher_key.h"  // generated: kPublisherKey

#ifndef KESPATCH_SERVER_HOST
#define KESPATCH_SERVER_HOST "127.0.0.1"
#endif

namespace {

// Exists from before main to the end of the process; its construction reads patch.inf.
PatchClient patchClient;

// The text after the program's name, passed on to the game client. Lives as long as the
// patch client, which keeps only the pointer.
std::string commandLine;

// The patch and network threads, ended within a bound at the end.
WorkerThreads workers(patchClient);
constexpr uint32_t kThreadEndWaitMs = 1000;

void PrintUsage() {
  std::printf(
      "Usage: kespatch [arguments passed on to the game client]\n"
      "\n"
      "Brings the game folder (the current folder) up to date from the patch server,\n"
      "then starts kesexe.exe with \"1kes1\" and the arguments given here.\n"
      "Every argument is passed on to the game; only a sole --help is read by kespatch.\n"
      "\n"
      "Patch server: %s, port %d (compiled in).\n"
      "Ctrl-C cancels. Message boxes read one line: \"n\" or \"no\" answers No, anything\n"
      "else Yes; the notice is confirmed by a line and closed by the end of input.\n"
      "\n"
      "Environment:\n"
      "  KESPATCH_TRACE_FILE  append diagnostic traces to this file\n"
      "\n"
      "Exit status: 0 when the server reported all patches sent and the run finished,\n"
      "1 otherwise (cancelled, no connection, another instance running, ...).\n",
      KESPATCH_SERVER_HOST, static_cast<int>(protocol::kServerPort));
}

// The main thread writes to the terminal; a reader that went away must not kill the patch
// run with SIGPIPE, so the signal is blocked there. The other threads get it back, so the
// game client starts with the usual signal mask.
void BlockBrokenPipe(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

#ifdef KESPATCH_FAULT_HOOK
// Test builds only: KESPATCH_CRASH_AT=N ends the process, as a crash or a power cut
// would, right before the Nth step that changes the disk; KESPATCH_COUNT_FILE names a
// file that receives the number of such steps the run made.
std::atomic<long> faultSteps{0};
long crashAt = 0;
const char* countFile = nullptr;

void CountFaultStep() {
  long step = ++faultSteps;
  if (crashAt > 0 && step == crashAt) kill(getpid(), SIGKILL);
  if (countFile != nullptr) {
    if (FILE* f = std::fopen(countFile, "w")) {
      std::fprintf(f, "%ld\n", step);
      std::fclose(f);
    }
  }
}

void InstallFaultHook() {
  const char* at = std::getenv("KESPATCH_CRASH_AT");
  crashAt = at != nullptr ? std::atol(at) : 0;
  countFile = std::getenv("KESPATCH_COUNT_FILE");
  if (crashAt > 0 || countFile != nullptr) port::FaultHook = CountFaultStep;
}
#else
void InstallFaultHook() {}
#endif

// The worker threads get SIGPIPE back, so the game client starts with the usual mask.
void UnblockBrokenPipe() { BlockBrokenPipe(false); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    PrintUsage();
    return 0;
  }
  // Quoted as the Windows runtime reads them, so the game gets the arguments given here.
  commandLine = port::JoinArguments(std::vector<std::string>(argv + 1, argv + argc));
  patchClient.SetGameArguments(commandLine.c_str());
  patchClient.SetPublisherKey(kPublisherKey);
#if defined(KESPATCH_CONNECT_TIMEOUT_MS) && defined(KESPATCH_STALL_TIMEOUT_MS)
  // The tests' build kespatch-quick: a test that waits for a time-out need not wait for
  // the players' one.
  patchClient.SetConnectTimeout(KESPATCH_CONNECT_TIMEOUT_MS);
  patchClient.SetStallTimeout(KESPATCH_STALL_TIMEOUT_MS);
#endif
  // Nothing waits for the game client: the system reaps it.
  std::signal(SIGCHLD, SIG_IGN);

  // A second instance ends at once and silently, as on Windows.
  std::string lockError;
  switch (terminal::TakeInstanceLock(terminal::InstanceLockPath(), &lockError)) {
    case terminal::InstanceLock::Taken:
      break;
    case terminal::InstanceLock::HeldByOther:
      return 1;
    case terminal::InstanceLock::Failed:
      std::fprintf(stderr, "kespatch: %s\n", lockError.c_str());
      return 1;
  }

  InstallTraceFileFromEnvironment();
  InstallFaultHook();
  port::RemoveReplacedProgram();
  FillMessageCatalogue();

  // The locale's character set is the terminal's and that of the names of created files
  // (port::NativePath reads it from here on).
  std::setlocale(LC_CTYPE, "");
  terminal::TerminalUi::Options options;
  options.view.charset = nl_langinfo(CODESET);
  BlockBrokenPipe(true);
  terminal::TerminalUi frontEnd(options);
  frontEnd.InstallInterruptHandler();
  ui::SetCurrent(&frontEnd);

  ui::WindowHandle progressDialog = frontEnd.OpenProgressDialog();
  patchClient.BindProgressDialog(progressDialog);
  patchClient.StatusLine().SetText(Translate("패치 서버에 접속합니다"));

  // Without its threads the run cannot happen: the loop then ends at once (exit 1).
  if (!workers.Start(UnblockBrokenPipe)) StopRunning();

  frontEnd.RunLoop();

  const bool finished = workers.End(kThreadEndWaitMs);
  const bool patched = workers.PatchThreadEnded() && patchClient.PatchDone();
  int status = patched ? 0 : 1;
  if (!finished) {
    // A thread still runs (Cancel during a download, or it waits for the ended loop):
    // the shared objects must not be destroyed under it.
    std::_Exit(status);
  }
  ui::SetCurrent(nullptr);
  return status;
}
