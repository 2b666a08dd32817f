// Fuzz target: whatever a patch server may send, fed to a patch client.
//
// Input: one byte that chooses how the stream is cut into received chunks, then the bytes
// the server sends. The two threads of a patch run are played in turns on this one: a
// chunk goes through OnReceive (or into the receive ring when the client declines it, as
// the stream does, never more than the rings have room for), then patch-loop turns run
// until the client has nothing to do with what it holds. At the end of the input the
// connection ends (OnClose, and the network thread ends) and the run must end: a patch
// run that is left waiting for bytes that can no longer come would never finish, and that
// is reported as a crash. Files land in a temporary game folder; the file-call guard aborts on anything
// that would land outside it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "net/ring_buffer.h"
#include "patching/patch_client.h"
#include "port/clock.h"

namespace {

// Time moves only when a turn of the patch loop passes.
class StepClock : public port::Clock {
 public:
  uint32_t Now() override { return now_; }
  void Sleep(uint32_t ms) override { now_ += ms; }

 private:
  uint32_t now_ = 1000;
};

bool NoLaunch(const char*) { return true; }

// More turns than any input can need: every turn that does something consumes a packet
// or up to 64 KiB of file data, and inputs are far shorter than this many of either.
constexpr int kTurnBound = 1 << 20;

enum class Turns { Idle, Ended };

// Patch-loop turns, as RunPatchLoop makes them, until a turn finds nothing to do (Idle)
// or OP_END ends the run (Ended).
Turns RunTurns(PatchClient& client, StepClock& clock) {
  for (int turn = 0; turn < kTurnBound; ++turn) {
    clock.Sleep(1);
    switch (client.RunPatchTurn()) {
      case PatchClient::Turn::Idle:
        return Turns::Idle;
      case PatchClient::Turn::Ended:
        return Turns::Ended;
      case PatchClient::Turn::Worked:
        break;
    }
  }
  fuzzsupport::Crash("the patch loop kept working for a million turns");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzsupport::Initialize(argc, argv);
  fuzzsupport::InstallFormattingTrace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzzsupport::ResetGameFolder();
  fuzzsupport::Guard guard;
  fuzzsupport::Pieces pieces(data[0]);
  const uint8_t* stream = data + 1;
  size_t left = size - 1;

  StepClock clock;
  PatchClient client(clock);
  client.SetLauncher(NoLaunch);
  RingBuffer& ring = client.Stream().ReceiveRing();

  Turns state = RunTurns(client, clock);
  while (state == Turns::Idle && left > 0) {
    // The stream always leaves one byte of the ring free, and reads no more than the
    // client has room for in its file ring.
    int room = std::min(ring.Free() - 1, client.ReceiveRoom());
    if (room <= 0) break;  // the client takes nothing more: the server would wait
    size_t n = pieces.Next();
    if (n > left) n = left;
    if (n > static_cast<size_t>(room)) n = static_cast<size_t>(room);
    std::vector<uint8_t> chunk(stream, stream + n);  // its own block, so overreads show
    stream += n;
    left -= n;
    if (client.OnReceive(static_cast<int>(n), chunk.data()) == 0) ring.Write(static_cast<int>(n), chunk.data());
    state = RunTurns(client, clock);
  }
  if (state == Turns::Idle) {
    // The server closes the connection: the stream queues OP_END behind what it holds,
    // and the network thread ends. A connection attempt to 0.0.0.0 fails at once and
    // leaves the connector ended, as the network thread does at the end of a run.
    client.OnClose();
    client.Connector().Connect(ServerAddress{0, protocol::kServerPort});
    if (RunTurns(client, clock) != Turns::Ended) {
      fprintf(stderr, "%d bytes wait in the receive ring\n", ring.Used());
      fuzzsupport::Crash("the connection ended but the patch run never ends");
    }
  }
  return 0;
}
