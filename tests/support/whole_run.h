// Whole runs of the patch client as data: the game folder before, the script of the
// scripted server (what it sends, and what the client must send before it goes on), and
// what the run must leave behind (files, boxes, notices, status line, traces, the game
// started or not). One runner plays them against a real PatchClient over loopback, on
// every platform the tests run on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "patching/patch_client.h"
#include "support/scripted_server.h"
#include "support/scripted_ui.h"
#include "ui/ui.h"

namespace whole_run {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& text);

// The server's side of a connection, in order. Expect both waits for the bytes and adds
// them to what the client must have sent, byte for byte, by the end of the run.
class Script {
 public:
  Script& Send(Bytes bytes);
  // The bytes in sends of random sizes 1..maxPiece.
  Script& SendInPieces(Bytes bytes, size_t maxPiece);
  Script& Expect(Bytes bytes);

  // The client's request, reporting patch.
  Script& Hello(int32_t patch);
  // One file: its header, the client's OP_RESUME at offset, the content from there with
  // OP_FILE_END (in pieces of at most piece bytes when piece > 0), the client's OP_FILE_ACK.
  Script& File(const std::string& name, int32_t patch, const Bytes& content, uint32_t offset = 0, size_t piece = 0);
  Script& Notice(const std::string& text);
  // OP_PATCH_DONE and the client's OP_DONE_ACK.
  Script& PatchDone();

  // Every byte the client must send, in order.
  const Bytes& ClientBytes() const { return client_; }
  // Puts the steps into server's script (before its Start).
  void AddTo(ScriptedServer& server) const;

 private:
  struct Step {
    enum Kind { SendBytes, SendPieces, Await } kind;
    Bytes bytes;
    size_t number = 0;  // maxPiece, or the client's total to wait for
  };
  std::vector<Step> steps_;
  Bytes client_;
};

// Plays script against client in the current folder: a server on an ephemeral loopback
// port, the network thread and the patch loop as the program runs them. With closeAtEnd
// the server closes once the script is played and must have finished within the bound;
// otherwise it stays open and silent, and the run ends on the client's side (a stall).
// Returns what the server received; game launches are in PatchRun::Launches().
Bytes PlayScript(const Script& script, PatchClient& client, bool closeAtEnd = true);

struct Case {
  std::string what;
  // The game folder before: relative names ('/' separators; Staged(name) for what an
  // earlier run received, PatchClient::kResumeRecordFile for its record) and contents.
  std::vector<std::pair<std::string, Bytes>> before;
  std::vector<ui::Answer> answers;  // to the Yes/No boxes, in order
  Script script;
  bool closeAtEnd = true;
  uint32_t stallTimeoutMs = 0;  // 0: the client's own

  // After the run.
  std::vector<std::pair<std::string, Bytes>> after;  // files and their exact contents
  std::vector<std::string> absent;                   // names that must not exist
  std::vector<std::string> boxes;                    // texts of every box shown, in order
  std::vector<std::string> notices;                  // texts of every notice shown
  std::string status;                                // last status line ("": not checked)
  std::vector<std::string> traces;                   // parts of trace lines that must appear
  bool patchDone = true;
  bool launched = true;
};

// Plays one case in the current folder (a fresh one per case) with ui as the interface,
// and checks all it states; failures name the case.
void Play(const Case& c, ScriptedUi& ui);

}  // namespace whole_run
