// The programs' worker threads: both run a patch run to its end, and the program end
// reports, within its bound, a thread that is still blocked.
#include "patching/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "patching/patch_client.h"
#include "support/packets.h"
#include "support/scripted_server.h"
#include "support/scripted_ui.h"
#include "support/temp_folder.h"
#include "ui/message_catalogue.h"
#include "ui/run_flag.h"

namespace {

bool NoLaunch(const char*) { return true; }

TEST(WorkerThreads, BothThreadsRunThePatchRunAndEnd) {
  TempFolder folder;
  ScriptedUi ui;
  ScriptedServer server;
  server.AwaitReceived(protocol::kHelloSize).Send(packets::PatchDone()).AwaitReceived(protocol::kHelloSize + 1).Close();
  server.Start();
  RunFlag.store(true);
  PatchClient client;
  client.SetServer("127.0.0.1", server.Port());
  client.SetLauncher(NoLaunch);
  WorkerThreads workers(client);
  ASSERT_TRUE(workers.Start());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (RunFlag.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(RunFlag.load()) << "the patch thread ends the main loop";
  EXPECT_TRUE(workers.End(5000));
  EXPECT_TRUE(workers.PatchThreadEnded());
  EXPECT_TRUE(client.PatchDone());
}

// A box that stays open until the test lets it go, as one whose main loop has ended.
class BlockingUi : public ScriptedUi {
 public:
  ui::Answer ShowMessageBox(ui::WindowHandle, const char*, const char*, ui::Buttons) override {
    std::unique_lock<std::mutex> guard(lock_);
    shown_ = true;
    changed_.notify_all();
    changed_.wait_for(guard, std::chrono::seconds(20), [this] { return released_; });
    return ui::Answer::Ok;
  }
  bool WaitShown() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [this] { return shown_; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool shown_ = false;
  bool released_ = false;
};

TEST(WorkerThreads, EndReportsAThreadStillBlockedWithinItsBound) {
  TempFolder folder;
  BlockingUi ui;
  RunFlag.store(true);
  PatchClient client;
  client.SetServer("127.0.0.1", UnusedPort());  // refused: the patch thread shows a box
  client.SetConnectTimeout(200);                // the box comes after the connect time-out
  WorkerThreads workers(client);
  ASSERT_TRUE(workers.Start());
  ASSERT_TRUE(ui.WaitShown());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(workers.End(200)) << "the patch thread is still in its box";
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_FALSE(workers.PatchThreadEnded());
  ui.Release();
  EXPECT_TRUE(workers.End(10000));
  EXPECT_TRUE(workers.PatchThreadEnded());
  EXPECT_FALSE(client.PatchDone());
}

}  // namespace
