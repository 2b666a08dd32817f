/*
 * Runs the patch loop and the connection on two detached threads, tracked through one shared state
 * under a mutex. Each thread lowers the running count after its body and notifies, which wakes
 * End. Before Start there is no state: End still shuts the stream down and returns true, and
 * PatchThreadEnded returns false.
 */
#include "patching/worker_threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "patching/patch_client.h"
#include "ui/run_flag.h"

struct WorkerThreads::State {
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  bool patchEnded = false;
};

namespace {

template <class Body>
bool StartThread(const std::shared_ptr<WorkerThreads::State>& state, Body body) {
  {
    std::lock_guard<std::mutex> guard(state->lock);
    // Counted before the thread exists, so End cannot see zero while one is still starting; a
    // failed start takes its count back.
    ++state->running;
  }
  try {
    std::thread([state, body] {
      body();
      std::lock_guard<std::mutex> guard(state->lock);
      --state->running;
      state->changed.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> guard(state->lock);
    --state->running;
    return false;
  }
}

}  // namespace

bool WorkerThreads::Start(ThreadSetup setup) {
  state_ = std::make_shared<State>();
  std::shared_ptr<State> state = state_;
  PatchClient* client = &client_;
  const bool patch = StartThread(state, [client, setup, state] {
    if (setup != nullptr) setup();
    client->RunPatchLoop();
    {
      std::lock_guard<std::mutex> guard(state->lock);
      // Set before StopRunning, so a main loop ended by that call already finds PatchThreadEnded
      // true.
      state->patchEnded = true;
    }
    StopRunning();
  });
  if (!patch) return false;
  return StartThread(state, [client, setup] {
    if (setup != nullptr) setup();
    client->ConnectToServer();
  });
}

bool WorkerThreads::End(uint32_t boundMs) {
  client_.ShutdownStream();
  if (!state_) return true;
  std::unique_lock<std::mutex> guard(state_->lock);
  return state_->changed.wait_for(guard, std::chrono::milliseconds(boundMs), [this] { return state_->running == 0; });
}

bool WorkerThreads::PatchThreadEnded() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->patchEnded;
}
