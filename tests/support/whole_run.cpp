/*
 * Builds a server script together with the bytes the client owes in return, plays it against a
 * PatchClient and checks the outcome. Script's methods append steps, and Expect also extends
 * client_. AddTo copies the steps to a ScriptedServer before it starts, PlayScript runs both
 * sides, and Play compares what the server received, the files and the recorded interface events
 * with the Case.
 */
#include "support/whole_run.h"

#include <gtest/gtest.h>

#include "port/clock.h"
#include "protocol/protocol.h"
#include "support/packets.h"
#include "support/patch_run.h"
#include "support/temp_folder.h"
#include "support/trace_capture.h"
#include "ui/control_ids.h"

namespace whole_run {

namespace {
// The end of a run is no test's subject: a bound for a client that hangs, never a pause.
constexpr int kFinishMs = 60000;

// Empty when got is want; otherwise where they part, for a failure that says more than
// "differs" about bytes too many to print.
std::string Difference(const Bytes& got, const Bytes& want) {
  if (got == want) return "";
  // Stops at the end of the shorter one when it is a prefix of the other: 3 bytes that match the
  // first 3 of 5 give "3 bytes, expected 5; the first difference at byte 3".
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return std::to_string(got.size()) + " bytes, expected " + std::to_string(want.size()) +
         "; the first difference at byte " + std::to_string(at);
}
}  // namespace

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Script& Script::Send(Bytes bytes) {
  steps_.push_back({Step::SendBytes, std::move(bytes), 0});
  return *this;
}

Script& Script::SendInPieces(Bytes bytes, size_t maxPiece) {
  steps_.push_back({Step::SendPieces, std::move(bytes), maxPiece});
  return *this;
}

Script& Script::Expect(Bytes bytes) {
  client_.insert(client_.end(), bytes.begin(), bytes.end());
  // The server waits for a total since the connection began, not for the size of this part:
  // expecting 8 bytes and then 4 makes steps that wait for 8 and 12.
  steps_.push_back({Step::Await, {}, client_.size()});
  return *this;
}

Script& Script::Hello(int32_t patch) {
  const auto hello = protocol::BuildHello(patch);
  return Expect(Bytes(hello.begin(), hello.end()));
}

// The content goes out only after the resume request has arrived, and the next step only after the
// acknowledgement. The header states the full size even when resuming: 10 bytes of content at
// offset 4 are announced as 10, but 6 are sent, followed by the file end. offset must not exceed
// the content's size.
Script& Script::File(const std::string& name, int32_t patch, const Bytes& content, uint32_t offset, size_t piece) {
  Send(packets::FileHeader(static_cast<uint32_t>(content.size()), patch, name));
  const auto resume = protocol::BuildResume(offset);
  Expect(Bytes(resume.begin(), resume.end()));
  Bytes rest(content.begin() + offset, content.end());
  Bytes data = packets::Cat({rest, packets::FileEnd()});
  if (piece == 0) {
    Send(std::move(data));
  } else {
    SendInPieces(std::move(data), piece);
  }
  const auto ack = protocol::BuildFileAck();
  return Expect(Bytes(ack.begin(), ack.end()));
}

Script& Script::Notice(const std::string& text) { return Send(packets::Notice(text)); }

Script& Script::PatchDone() { return Send(packets::PatchDone()).Expect({OP_DONE_ACK}); }

void Script::AddTo(ScriptedServer& server) const {
  for (const Step& step : steps_) {
    switch (step.kind) {
      case Step::SendBytes:
        server.Send(step.bytes);
        break;
      case Step::SendPieces:
        // The fixed seed keeps the choice of piece sizes the same from run to run.
        server.SendInPieces(step.bytes, step.number, 99);
        break;
      case Step::Await:
        server.AwaitReceived(step.number);
        break;
    }
  }
}

Bytes PlayScript(const Script& script, PatchClient& client, bool closeAtEnd) {
  ScriptedServer server;
  script.AddTo(server);
  // Has to come after AddTo, since closing ends the script, and before Start, after which no steps
  // may be added.
  if (closeAtEnd) server.Close();
  server.Start();
  {
    // The inner block destroys the run before the received bytes are read below, while the server
    // outlives it.
    PatchRun run(client, server.Port());
    run.RunLoop();
    if (closeAtEnd) {
      EXPECT_TRUE(server.WaitFinished(kFinishMs)) << "the script was not played to its end: " << server.Error();
    } else {
      run.Shutdown();
    }
  }
  return server.Received();
}

// ui keeps its events for its whole life and the checks compare complete lists, so each case needs
// a fresh one. The checks are EXPECTs, so one failure does not hide the others.
void Play(const Case& c, ScriptedUi& ui) {
  SCOPED_TRACE(c.what);
  for (const auto& [name, content] : c.before) WriteFileBytes(name, content);
  ui.AnswerBoxes(c.answers);
  // Created before the client so that traces from its construction on are captured.
  TraceCapture traces;
  PatchClient client(port::SystemClock());
  client.BindProgressDialog(ui.ProgressDialog());
  if (c.stallTimeoutMs != 0) client.SetStallTimeout(c.stallTimeoutMs);

  const Bytes received = PlayScript(c.script, client, c.closeAtEnd);

  EXPECT_EQ(Difference(received, c.script.ClientBytes()), "") << "what the client sent";
  for (const auto& [name, content] : c.after) {
    EXPECT_TRUE(FileExists(name)) << name;
    EXPECT_EQ(Difference(ReadFileBytes(name), content), "") << name;
  }
  for (const std::string& name : c.absent) EXPECT_FALSE(FileExists(name)) << name;
  std::vector<std::string> boxes;
  for (const ScriptedUi::Event& box : ui.Boxes()) boxes.push_back(box.text);
  EXPECT_EQ(boxes, c.boxes);
  EXPECT_EQ(ui.NoticesShown(), c.notices);
  if (!c.status.empty()) {
    EXPECT_EQ(ui.LastTextOf(IDC_STATUS_TEXT), c.status);
  }
  const std::vector<std::string> lines = traces.Lines();
  for (const std::string& part : c.traces) {
    bool seen = false;
    // Looks for part anywhere in a line; TraceCapture::Contains would need the whole line to
    // match.
    for (const std::string& line : lines) seen = seen || line.find(part) != std::string::npos;
    EXPECT_TRUE(seen) << "no trace with " << part;
  }
  EXPECT_EQ(client.PatchDone(), c.patchDone);
  EXPECT_EQ(PatchRun::Launches().size(), c.launched ? 1u : 0u);
}

}  // namespace whole_run
