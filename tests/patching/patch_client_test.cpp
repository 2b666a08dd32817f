// The patch run against a scripted server on 127.0.0.1: the patch request, the end of the
// patch list, notices, the finish with its notice dialog and the game launch.
#include "patching/patch_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.h"
#include "ui/control_ids.h"
#include "ui/message_catalogue.h"
#include "ui/run_flag.h"
#include "support/packets.h"
#include "support/patch_run.h"
#include "support/scripted_server.h"
#include "support/scripted_ui.h"
#include "support/temp_folder.h"
#include "support/test_clock.h"
#include "support/trace_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds the real clock for the tests that talk to a ScriptedServer. Tests that need time to pass
// quickly, or no server at all, bring a clock of their own.
class PatchClientTest : public ClientFixture {
 protected:
  // Real time: a clock that runs ahead would let the connection wait give up on a
  // connect that is merely slow.
  port::Clock& clock = port::SystemClock();
};

// Cuts count bytes from v without reading past its end: of 10 bytes, from 4 with count 15 gives
// the last 6, and a start at or behind the end gives none. A message that came short then shows up
// as an unequal comparison.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t from, size_t count) {
  if (from >= v.size()) return {};
  return std::vector<uint8_t>(v.begin() + static_cast<long>(from),
                              v.begin() + static_cast<long>(std::min(v.size(), from + count)));
}

// The patch request as the server should receive it, 15 bytes long, which is why the scripts wait
// for 15 before they answer. Copied into a vector so that it can be joined and compared with
// received bytes.
Bytes Hello(int32_t n) {
  auto h = protocol::BuildHello(n);
  return Bytes(h.begin(), h.end());
}

// One turn of the patch loop, as the loop and the fuzz target make them: a packet or a
// chunk is work, an empty or incomplete head is idle, OP_END ends the run.
TEST_F(PatchClientTest, OneTurnHandlesWhatTheHeadHolds) {
  // Its first four bytes also serve as the incomplete packet: they must stay in the ring untouched
  // until the rest arrives.
  const Bytes notice = packets::Notice("hello");
  struct Case {
    const char* what;
    Bytes ring;
    PatchClient::Turn turn;
    // Shows what a turn consumes. After the notice 1 byte is left, the OP_END behind it, so a turn
    // handles one packet and stops. OP_END itself also leaves 1, because the turn reports the end
    // without taking it out.
    int usedAfter;
  } cases[] = {
      {"nothing", {}, PatchClient::Turn::Idle, 0},
      {"half a notice", Bytes(notice.begin(), notice.begin() + 4), PatchClient::Turn::Idle, 4},
      {"a notice", packets::Cat({packets::Notice("hello"), {OP_END}}), PatchClient::Turn::Worked, 1},
      {"the end", {OP_END}, PatchClient::Turn::Ended, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StepClock steps;
    PatchClient client(steps);
    client.SetLauncher([](const char*) { return true; });
    // The bytes go straight into the receive ring, so the turn can be tested without a socket or a
    // network thread.
    client.Stream().ReceiveRing().Write(static_cast<int>(c.ring.size()), c.ring.data());
    EXPECT_EQ(client.RunPatchTurn(), c.turn);
    EXPECT_EQ(client.Stream().ReceiveRing().Used(), c.usedAfter);
  }
}

// The number is read from the first four bytes, lowest first, so 0A 00 00 00 is 10 and further
// bytes are ignored. A file shorter than four bytes counts as 0, the same as no file.
TEST_F(PatchClientTest, HelloCarriesThePatchNumberOfPatchInf) {
  struct Case {
    const char* what;
    bool present;
    Bytes content;
    int32_t expected;
  } cases[] = {
      {"no patch.inf", false, {}, 0},
      {"0A 00 00 00", true, {0x0A, 0, 0, 0}, 10},
      {"0A 00 00 00 FF FF", true, {0x0A, 0, 0, 0, 0xFF, 0xFF}, 10},
      {"0A 00", true, {0x0A, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.present) WriteFileBytes("patch.inf", c.content);
    ScriptedServer server;
    // The script follows the exchange: 15 bytes of request, then the end of the list, then a 16th
    // byte, the client's acknowledgement. Closing only after that byte keeps the close from
    // overtaking it.
    server.AwaitReceived(15).Send(packets::PatchDone()).AwaitReceived(16).Close();
    server.Start();
    PatchClient client(clock);
    PatchRun run(client, server.Port());
    run.RunLoop();
    // Received is read only after the script has finished, so the comparison does not run against
    // bytes still on their way.
    ASSERT_TRUE(server.WaitFinished(10000));
    EXPECT_EQ(Slice(server.Received(), 0, 15), Hello(c.expected));
    // The next case must not find this one's file. In the first case there is none, and remove
    // then returns false without throwing.
    std::filesystem::remove("patch.inf");
  }
}

TEST_F(PatchClientTest, PatchDoneWithoutNoticeCompletesAndStartsTheGame) {
  for (const char* args : {"", "-x abc"}) {
    SCOPED_TRACE(args);
    ScriptedServer server;
    server.AwaitReceived(15).Send(packets::PatchDone()).AwaitReceived(16).Close();
    server.Start();
    PatchClient client(clock);
    client.BindProgressDialog(ui.ProgressDialog());
    PatchRun run(client, server.Port(), args);
    run.RunLoop();
    ASSERT_TRUE(server.WaitFinished(10000));
    // Compares everything the server got: the request for patch 0 and one acknowledging byte, 16
    // in all, with nothing before, between or after.
    EXPECT_EQ(server.Received(), packets::Cat({Hello(0), {OP_DONE_ACK}}));
    EXPECT_EQ(ui.LastTextOf(IDC_STATUS_TEXT), "Completed Patch Update");
    EXPECT_EQ(ui.LastPos(IDC_PROGRESS_BAR), 1);
    EXPECT_EQ(ui.LastRange(IDC_PROGRESS_BAR), 1);
    EXPECT_TRUE(ui.NoticesShown().empty());
    // The player's arguments are appended to a fixed beginning that ends in a blank. With empty
    // arguments that blank stays at the end of the command line.
    EXPECT_EQ(PatchRun::Launches(), std::vector<std::string>{std::string("kesexe.exe 1kes1 ") + args});
    EXPECT_TRUE(client.PatchDone());
  }
}

// With the patch done, the notice dialog has the last word: OK starts the game and leaves RunFlag
// set, the close box starts nothing and clears it.
TEST_F(PatchClientTest, NoticeDialogDecidesTheLaunchAfterPatchDone) {
  struct Case {
    ScriptedUi::Notice action;
    size_t launches;
    bool running;
  } cases[] = {{ScriptedUi::Notice::Ok, 1, true}, {ScriptedUi::Notice::Close, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launches);
    ScriptedServer server;
    server.AwaitReceived(15).Send(packets::Notice("A")).Send(packets::PatchDone()).AwaitReceived(16).Close();
    server.Start();
    ScriptedUi notices;
    // The answer has to be scripted before the loop runs, because the dialog comes up inside
    // RunLoop.
    notices.AnswerNotices({c.action});
    PatchClient client(clock);
    PatchRun run(client, server.Port());
    run.RunLoop();
    EXPECT_EQ(notices.NoticesShown(), std::vector<std::string>{"A"});
    EXPECT_EQ(PatchRun::Launches().size(), c.launches);
    EXPECT_EQ(RunFlag.load(), c.running) << "the close box ends the program";
    auto captions = notices.EventsOf(ScriptedUi::Event::Caption);
    ASSERT_EQ(captions.size(), 1u);
    EXPECT_EQ(captions[0].text, "KESTRAVO NOTICE");
  }
}

// The notice is still shown when the connection ends, but neither answer starts the game: a launch
// needs OP_PATCH_DONE, and without it the client may not be up to date.
TEST_F(PatchClientTest, NoticeWithoutPatchDoneNeverLaunches) {
  for (ScriptedUi::Notice action : {ScriptedUi::Notice::Ok, ScriptedUi::Notice::Close}) {
    ScriptedServer server;
    server.AwaitReceived(15).Send(packets::Notice("A")).Close();
    server.Start();
    ScriptedUi notices;
    notices.AnswerNotices({action});
    PatchClient client(clock);
    PatchRun run(client, server.Port());
    run.RunLoop();
    EXPECT_EQ(notices.NoticesShown(), std::vector<std::string>{"A"});
    EXPECT_TRUE(PatchRun::Launches().empty());
    EXPECT_FALSE(client.PatchDone());
  }
}

// A later notice replaces the one before, even if it is empty: "first" followed by "" shows no
// dialog at all. The dialog is thus decided by the text held at the finish, not by whether a
// notice ever came.
TEST_F(PatchClientTest, OnlyTheLastNoticeCounts) {
  struct Case {
    const char* what;
    std::vector<std::string> notices;
    std::vector<std::string> shown;
  } cases[] = {
      {"two notices", {"first", "second"}, {"second"}},
      {"an empty notice after one with text", {"first", ""}, {}},
      {"no notice", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server;
    server.AwaitReceived(15);
    for (const std::string& n : c.notices) server.Send(packets::Notice(n));
    server.Send(packets::PatchDone()).AwaitReceived(16).Close();
    server.Start();
    ScriptedUi notices;
    PatchClient client(clock);
    PatchRun run(client, server.Port());
    run.RunLoop();
    EXPECT_EQ(notices.NoticesShown(), c.shown);
    EXPECT_EQ(PatchRun::Launches().size(), 1u) << "OK, or no dialog at all, launches after OP_PATCH_DONE";
  }
}

// The server takes the request and closes. The run ends quietly, without a notice, a message box
// or a launch.
TEST_F(PatchClientTest, ConnectionEndingWithoutNoticeOrPatchDoneShowsNothing) {
  ScriptedServer server;
  server.AwaitReceived(15).Close();
  server.Start();
  PatchClient client(clock);
  PatchRun run(client, server.Port());
  run.RunLoop();
  EXPECT_TRUE(ui.NoticesShown().empty());
  EXPECT_TRUE(ui.Boxes().empty());
  EXPECT_TRUE(PatchRun::Launches().empty());
}

TEST_F(PatchClientTest, PatchDoneThenServerCloseQueuesTwoEndsAndFinishesOnce) {
  ScriptedServer server;
  server.AwaitReceived(15).Send(packets::PatchDone()).AwaitReceived(16).Close();
  server.Start();
  PatchClient client(clock);
  PatchRun run(client, server.Port());
  run.RunLoop();
  // Needed before the ring is counted: until the network side has ended, its OP_END may not be
  // queued and Used could still be 1.
  run.JoinNetwork();  // the pump ends on the server's close and queues its own OP_END
  RingBuffer& ring = client.Stream().ReceiveRing();
  ASSERT_EQ(ring.Used(), 2) << "the finish consumes no OP_END";
  // Filled with 9 so that the zeros checked below must have come from the ring.
  uint8_t ends[2] = {9, 9};
  ASSERT_TRUE(ring.Peek(2, ends));
  EXPECT_EQ(ends[0], 0);
  EXPECT_EQ(ends[1], 0);
  EXPECT_EQ(PatchRun::Launches().size(), 1u);
}

// Both packets go out in one send. Handling the first does not end the run at once, so the notice
// behind it is still read and shown.
TEST_F(PatchClientTest, PacketsArrivingWithPatchDoneAreHandledBeforeTheFinish) {
  ScriptedServer server;
  server.AwaitReceived(15)
      .Send(packets::Cat({packets::PatchDone(), packets::Notice("late")}))
      .AwaitReceived(16)
      .Close();
  server.Start();
  PatchClient client(clock);
  PatchRun run(client, server.Port());
  run.RunLoop();
  EXPECT_EQ(ui.NoticesShown(), std::vector<std::string>{"late"});
}

// Nothing listens on the port. The send ring must be empty at the end: a request queued before the
// connection stood would still be in it.
TEST_F(PatchClientTest, NoConnectionWithinTheTimeOutShowsTheBoxAndSendsNothing) {
  FastClock fast;  // the refused attempt's 5 s pass in a blink
  PatchClient client(fast);
  PatchRun run(client, UnusedPort());
  run.RunLoop();
  auto boxes = ui.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Can't connect to Server");
  EXPECT_EQ(boxes[0].caption, "ERROR");
  EXPECT_EQ(boxes[0].window, nullptr) << "the box has no owner";
  EXPECT_EQ(client.Stream().SendRing().Used(), 0);
  EXPECT_TRUE(PatchRun::Launches().empty());
}

TEST_F(PatchClientTest, UnlistedOpcodeEndsTheRun) {
  TraceCapture traces;
  ScriptedServer server;
  // The pause lets the unlisted byte arrive on its own. OP_PATCH_DONE comes later and must have no
  // effect, so the script does not wait for an acknowledgement.
  server.AwaitReceived(15).Send(Bytes{0x08}).Pause(50).Send(packets::PatchDone());
  server.Start();
  PatchClient client(clock);
  PatchRun run(client, server.Port());
  run.RunLoop();
  EXPECT_TRUE(traces.Contains("알수 없는 헤더 8"));
  EXPECT_TRUE(PatchRun::Launches().empty());
}

// The byte order is part of the file format: 0x01020304 is stored as 04 03 02 01. The round trip
// of -1 shows that the sign is kept and that a negative number is not turned into 0.
TEST(PatchState, WrittenAsFourLittleEndianBytes) {
  TempFolder folder;
  PatchClient::WritePatchState(0x01020304);
  EXPECT_EQ(ReadFileBytes("patch.inf"), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(PatchClient::ReadPatchState(), 0x01020304);
  PatchClient::WritePatchState(-1);
  EXPECT_EQ(PatchClient::ReadPatchState(), -1);
}

TEST(GameLaunch, CommandLineTooLongForItsBufferIsNotLaunched) {
  TempFolder folder;
  port::Clock& clock = port::SystemClock();
  std::string fits(238, 'a');  // "kesexe.exe 1kes1 " (17) + 238 + NUL = 256
  std::string tooLong(239, 'a');
  // Goes through pointers so that the check at the end can tell by address which of the two
  // strings is in use.
  for (const std::string* args : {&fits, &tooLong}) {
    ScriptedServer s;
    s.AwaitReceived(15).Send(packets::PatchDone()).AwaitReceived(16).Close();
    s.Start();
    PatchClient client(clock);
    PatchRun run(client, s.Port(), args->c_str());
    run.RunLoop();
    // With 239 characters the line would need 17 + 239 + 1 = 257 bytes. It is then not launched at
    // all, rather than launched with its last argument cut short.
    EXPECT_EQ(PatchRun::Launches().size(), args == &fits ? 1u : 0u);
  }
}

}  // namespace
