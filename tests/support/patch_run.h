// Runs a PatchClient against a server the way the program does: the network thread
// connects and pumps, the calling thread runs the patch loop. Game launches are recorded
// instead of started.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/run_flag.h"
#include "patching/patch_client.h"

class PatchRun {
 public:
  PatchRun(PatchClient& client, uint16_t port, const char* gameArguments = "");
  ~PatchRun();

  // The patch loop on this thread; returns when it ends.
  void RunLoop();
  // Waits for the network thread to end by itself (the server closed).
  void JoinNetwork();
  // Ends the stream and the network thread (the server keeps the connection open).
  void Shutdown();

  static std::vector<std::string> Launches();

 private:
  static bool RecordLaunch(const char* commandLine);
  PatchClient& client_;
  std::thread network_;
};
