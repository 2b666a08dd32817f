// The two worker threads of a patch program and its end, the same on every platform.
//
// Start runs the patch thread (the patch loop, then the end of the main loop through the
// run flag) and the network thread (connect and pump). End asks the stream to stop and
// waits, within a bound, for both. The threads are never joined: a thread may still be
// blocked (a connect that takes long, or a control change sent to a main thread whose
// loop has ended). When End reports that one still runs, the program must end the
// process at once, before static destruction could free the patch client under it; that
// hard exit is each program's own.
#pragma once

#include <cstdint>
#include <memory>

class PatchClient;

class WorkerThreads {
 public:
  // Runs first on each worker thread (the POSIX program sets the thread's signal mask).
  using ThreadSetup = void (*)();

  explicit WorkerThreads(PatchClient& client) : client_(client) {}
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Starts both threads; false when one could not be started (a thread that did start
  // goes on, and End waits for it).
  bool Start(ThreadSetup setup = nullptr);

  // Program end (main thread, once its loop has ended): ShutdownStream, then waits up to
  // boundMs for both threads. True when both have ended (or none was started).
  bool End(uint32_t boundMs);

  // The patch thread has ended (the patch loop returned).
  bool PatchThreadEnded() const;

  struct State;  // the threads' count and the patch thread's end, shared with them

 private:
  PatchClient& client_;
  // Shared with the threads, so a thread that outlives this object still finds it.
  std::shared_ptr<State> state_;
};
