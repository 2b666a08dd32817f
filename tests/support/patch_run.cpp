/*
 * The constructor empties the launch list and configures the client before the network thread
 * starts; that list is shared by the whole process, so runs that overlap would mix their launches.
 */
#include "support/patch_run.h"

namespace {
std::mutex launchLock;
std::vector<std::string> launches;
}  // namespace

PatchRun::PatchRun(PatchClient& client, uint16_t port, const char* gameArguments) : client_(client) {
  RunFlag.store(true);
  {
    std::lock_guard<std::mutex> guard(launchLock);
    launches.clear();
  }
  client_.SetServer("127.0.0.1", port);
  client_.SetLauncher(RecordLaunch);
  client_.SetGameArguments(gameArguments);
  network_ = std::thread([this] { client_.ConnectToServer(); });
}

PatchRun::~PatchRun() { Shutdown(); }

void PatchRun::RunLoop() { client_.RunPatchLoop(); }

void PatchRun::JoinNetwork() {
  if (network_.joinable()) network_.join();
}

void PatchRun::Shutdown() {
  // After JoinNetwork or an earlier Shutdown there is nothing left to end, so the destructor may
  // follow either.
  if (!network_.joinable()) return;
  client_.ShutdownStream();
  network_.join();
}

bool PatchRun::RecordLaunch(const char* commandLine) {
  std::lock_guard<std::mutex> guard(launchLock);
  launches.emplace_back(commandLine);
  return true;
}

std::vector<std::string> PatchRun::Launches() {
  std::lock_guard<std::mutex> guard(launchLock);
  return launches;
}
