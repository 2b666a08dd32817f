// The download of patch files: routing of received bytes, the resume question, the chunk
// writer's figures, the end of a file, and whole runs against a scripted server.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "ui/control_ids.h"
#include "ui/message_catalogue.h"
#include "net/stream_handler.h"
#include "patching/download_figures.h"
#include "patching/patch_client.h"
#include "port/disk_space.h"
#include "support/gzip_bytes.h"
#include "support/package_bytes.h"
#include "support/packets.h"
#include "support/patch_run.h"
#include "support/scripted_server.h"
#include "support/scripted_ui.h"
#include "support/temp_folder.h"
#include "support/test_clock.h"
#include "support/trace_capture.h"
#include "support/whole_run.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, unsigned seed) {
  Bytes out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

Bytes Resume(uint32_t offset) {
  auto r = protocol::BuildResume(offset);
  return Bytes(r.begin(), r.end());
}

// The record a run leaves for the download it was making: patch, announced size, name.
void WriteResumeRecord(int32_t patch, int32_t size, const std::string& name) {
  const std::string line = std::to_string(patch) + " " + std::to_string(size) + " " + name + "\n";
  WriteFileBytes(PatchClient::kResumeRecordFile, Bytes(line.begin(), line.end()));
}

std::string ResumeRecord() {
  Bytes bytes = ReadFileBytes(PatchClient::kResumeRecordFile);
  return std::string(bytes.begin(), bytes.end());
}

using DownloadTest = ClientFixture;

bool AnyLineHas(TraceCapture& traces, const std::string& part) {
  for (const std::string& line : traces.Lines()) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// The figures of one written chunk reach their controls, from the three numbers they are
// computed from: the bytes on disk with the resumed ones, the announced size, and the time
// since the header. A local file of onDisk bytes (or none) is resumed, then received bytes
// are written ms after the header.
TEST_F(DownloadTest, ChunkFiguresReachTheirControls) {
  struct Case {
    int onDisk, received, announced;
    uint32_t ms;
  } cases[] = {
      {3249000, 1000, 4250000, 2500},  // resumed: the speed counts the bytes on disk too
      {0, 700, 1000, 400},
      {1047552, 1000, 2097152, 999},  // under a second counts as one
      {0, 2048, 2048, 1000},          // the chunk that completes the file
      {10, 10, 30, 30000},            // fewer bytes than seconds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.onDisk << " + " << c.received << " of " << c.announced);
    ManualClock clock(5000);
    if (c.onDisk > 0) {
      WriteFileBytes(Staged("f.bin"), Bytes(static_cast<size_t>(c.onDisk), 0x11));
      WriteResumeRecord(3, c.announced, "f.bin");
    }
    PatchClient client(clock);
    client.BindProgressDialog(ui.ProgressDialog());
    Queue(client, packets::FileHeader(static_cast<uint32_t>(c.announced), 3, "f.bin"));
    client.OnFileHeader();
    ASSERT_EQ(client.RemainingBytes(), c.announced - c.onDisk);
    Bytes data(static_cast<size_t>(c.received), 0x22);
    ASSERT_EQ(client.OnReceive(c.received, data.data()), 1);
    clock.Set(5000 + c.ms);
    ASSERT_TRUE(client.WriteFileChunk());
    const patching::DownloadFigures f = patching::ComputeDownloadFigures(c.onDisk + c.received, c.announced, c.ms);
    EXPECT_EQ(ui.LastTextOf(IDC_SPEED_VALUE), f.speed);
    EXPECT_EQ(ui.LastTextOf(IDC_STATUS_TEXT),
              std::string("Receiving 3. f.bin  (") + f.received + " / " + f.total + ")");
    EXPECT_EQ(ui.LastTextOf(IDC_REST_TIME_VALUE), std::to_string(f.restSeconds) + " sec");
    EXPECT_EQ(ui.LastPos(IDC_PROGRESS_BAR), f.barPosition);
    EXPECT_EQ(ui.LastRange(IDC_PROGRESS_BAR), f.barRange);
    std::filesystem::remove(Staged("f.bin"));
    std::filesystem::remove(PatchClient::kResumeRecordFile);
  }
}

TEST_F(DownloadTest, TotalIsTheAnnouncedSizeWhileBytesWaitInTheFileRing) {
  ManualClock clock(0);
  PatchClient client(clock);
  client.BindProgressDialog(ui.ProgressDialog());
  Queue(client, packets::FileHeader(200000, 1, "t.bin"));
  client.OnFileHeader();
  Bytes data(150000, 5);
  client.OnReceive(150000, data.data());  // arrives faster than the disk is written
  clock.Set(1000);
  ASSERT_TRUE(client.WriteFileChunk());
  EXPECT_EQ(ui.LastTextOf(IDC_STATUS_TEXT), "Receiving 1. t.bin  (146.48 KB / 195.31 KB)");
  EXPECT_EQ(ui.LastPos(IDC_PROGRESS_BAR), 146);
  EXPECT_EQ(ui.LastRange(IDC_PROGRESS_BAR), 195);
}

TEST_F(DownloadTest, HeaderShowsTheFileAndSpeedCountsTheResumedBytes) {
  ManualClock clock(100);
  WriteFileBytes(Staged("big.bin"), Bytes(3145728, 1));
  WriteResumeRecord(12, 4 * 1048576, "big.bin");
  ui.AnswerBoxes({ui::Answer::Yes});
  PatchClient client(clock);
  client.BindProgressDialog(ui.ProgressDialog());
  Queue(client, packets::FileHeader(4 * 1048576, 12, "big.bin"));
  client.OnFileHeader();
  EXPECT_EQ(ui.TextsOf(IDC_STATUS_TEXT).front(), "Reciving the 12. big.bin file");
  auto boxes = ui.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Do you want to resume the previous download");
  EXPECT_EQ(boxes[0].caption, "Resume the previous download");
  Bytes data(1000, 2);
  client.OnReceive(1000, data.data());
  clock.Set(100 + 1999);
  ASSERT_TRUE(client.WriteFileChunk());
  EXPECT_EQ(ui.LastTextOf(IDC_SPEED_VALUE), "3.00 MB/s");
}

TEST_F(DownloadTest, ReceivedBytesAreRoutedByTheCounter) {
  ManualClock clock;
  PatchClient client(clock);
  Bytes nothingExpected{0x06, 0x07};
  EXPECT_EQ(client.OnReceive(2, nothingExpected.data()), 0) << "no file expected: the stream queues the block";

  Queue(client, packets::FileHeader(4, 1, "four.bin"));
  client.OnFileHeader();
  Bytes block{0xAA, 0xBB, 0xCC, 0xDD, OP_FILE_END};
  EXPECT_EQ(client.OnReceive(5, block.data()), 1);
  EXPECT_EQ(client.RemainingBytes(), 0);
  EXPECT_EQ(Head(client), OP_FILE_END) << "the byte after the file is framed again";
  ASSERT_TRUE(client.WriteFileChunk());
  EXPECT_FALSE(client.WriteFileChunk());
  EXPECT_EQ(ReadFileBytes(Staged("four.bin")), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_FALSE(FileExists("four.bin")) << "in the game folder only once it is whole";
}

// Only the download a run was making (its record names the file, the patch and the size)
// is offered for resume; any other local file of that name is an older version and is
// replaced without a question.
TEST_F(DownloadTest, ResumeIsOfferedOnlyForTheRecordedDownload) {
  struct Case {
    const char* what;
    size_t local;
    const char* record;  // contents of the record file, or none
    ui::Answer answer;
    bool asked;
    int32_t remaining;
    size_t sizeAfter;         // local file size after the header was handled
    const char* recordAfter;  // the record file after the header: rewritten only when its lines change
  } cases[] = {
      {"no local file", 0, nullptr, ui::Answer::Yes, false, 5000, 0, ""},
      {"recorded, Yes", 1000, "2 5000 r.bin\n", ui::Answer::Yes, true, 4000, 1000, "2 5000 r.bin\n"},
      {"recorded, No", 1000, "2 5000 r.bin\n", ui::Answer::No, true, 5000, 0, ""},
      {"recorded, exact size, Yes", 5000, "2 5000 r.bin\n", ui::Answer::Yes, true, 0, 5000, "2 5000 r.bin\n"},
      {"recorded, larger than announced", 7000, "2 5000 r.bin\n", ui::Answer::Yes, false, 5000, 0, ""},
      {"no record: an older version", 1000, nullptr, ui::Answer::Yes, false, 5000, 0, ""},
      {"same size, no record", 5000, nullptr, ui::Answer::Yes, false, 5000, 0, ""},
      {"record of another patch", 1000, "1 5000 r.bin\n", ui::Answer::Yes, false, 5000, 0, ""},
      {"record of another size", 1000, "2 3000 r.bin\n", ui::Answer::Yes, false, 5000, 0, ""},
      {"record of another file", 1000, "2 5000 q.bin\n", ui::Answer::Yes, false, 5000, 0, "2 5000 q.bin\n"},
      {"recorded beside another download", 1000, "2 900 q.bin\n2 5000 r.bin\n", ui::Answer::Yes, true, 4000, 1000,
       "2 900 q.bin\n2 5000 r.bin\n"},
      {"recorded before another download", 1000, "2 5000 r.bin\n2 900 q.bin\n", ui::Answer::Yes, true, 4000, 1000,
       "2 5000 r.bin\n2 900 q.bin\n"},
      {"record of a longer name", 1000, "2 5000 r.bin2\n", ui::Answer::Yes, false, 5000, 0, "2 5000 r.bin2\n"},
      {"record cut short", 1000, "2 5000 r.b", ui::Answer::Yes, false, 5000, 0, "2 5000 r.b"},
      {"unreadable record", 1000, "\x01\x02garbage", ui::Answer::Yes, false, 5000, 0, "\x01\x02garbage"},
      {"unreadable line of 6 bytes beside this one", 1000, "2 r.b\n2 5000 r.bin\n", ui::Answer::Yes, true, 4000, 1000,
       "2 r.b\n2 5000 r.bin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedUi answers;
    answers.AnswerBoxes({c.answer});
    if (c.local > 0) WriteFileBytes(Staged("r.bin"), Pattern(c.local, 7));
    if (c.record != nullptr)
      WriteFileBytes(PatchClient::kResumeRecordFile, Bytes(c.record, c.record + strlen(c.record)));
    ManualClock clock;
    PatchClient client(clock);
    Queue(client, packets::FileHeader(5000, 2, "r.bin"));
    client.OnFileHeader();
    EXPECT_EQ(answers.Boxes().size(), c.asked ? 1u : 0u);
    EXPECT_EQ(client.RemainingBytes(), c.remaining);
    EXPECT_EQ(ReadFileBytes(Staged("r.bin")).size(), c.sizeAfter)
        << "a file not resumed is emptied before anything is sent";
    if (c.sizeAfter > 0) {
      EXPECT_EQ(ReadFileBytes(Staged("r.bin")), Pattern(c.local, 7)) << "a resumed file is untouched";
    }
    EXPECT_EQ(ResumeRecord(), c.recordAfter) << "the record after the header";
    std::filesystem::remove(Staged("r.bin"));
    std::filesystem::remove(PatchClient::kResumeRecordFile);
  }
}

TEST_F(DownloadTest, RefusedHeadersSendNoResumeAndEndTheRun) {
  struct Case {
    const char* what;
    Bytes header;
  } cases[] = {
      {"parent folder", packets::FileHeader(10, 1, "..\\evil.bin")},
      {"absolute path", packets::FileHeader(10, 1, "/tmp/evil.bin")},
      {"drive letter", packets::FileHeader(10, 1, "C:\\evil.bin")},
      {"device name", packets::FileHeader(10, 1, "CON")},
      {"empty name", packets::FileHeader(10, 1, "")},
      {"name of 256 bytes", packets::FileHeader(10, 1, std::string(256, 'a'))},
      {"2 GiB", packets::FileHeader(0x80000000u, 1, "huge.bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TraceCapture traces;
    ManualClock clock;
    PatchClient client(clock);
    Queue(client, c.header);
    client.OnFileHeader();
    EXPECT_EQ(client.RemainingBytes(), 0);
    EXPECT_EQ(Head(client), OP_END) << "the run ends";
    EXPECT_EQ(client.Stream().ReceiveRing().Used(), 1) << "the whole header was consumed";
    EXPECT_FALSE(traces.Lines().empty());
  }
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path())) << "nothing was created";
}

TEST_F(DownloadTest, FileThatCannotBeCreatedSendsNoResume) {
  TraceCapture traces;
  ManualClock clock;
  PatchClient client(clock);
  // A file where the staging folder goes: nothing can be received.
  WriteFileBytes("kespatch.staging", Bytes{1});
  Queue(client, packets::FileHeader(10, 1, "sub\\x.bin"));
  client.OnFileHeader();
  EXPECT_TRUE(AnyLineHas(traces, "file create error sub\\x.bin"));
  EXPECT_EQ(Head(client), OP_END);
  ASSERT_EQ(ui.Boxes().size(), 1u) << "the player is told, not left with a silent end";
  EXPECT_EQ(ui.Boxes()[0].caption, "Fail to write the file");
  EXPECT_EQ(ui.Boxes()[0].text.rfind("sub\\x.bin\n\n", 0), 0u) << ui.Boxes()[0].text;
}

TEST_F(DownloadTest, EndOfRunQueuedBehindFileDataStopsTheWriting) {
  ManualClock clock;
  PatchClient client(clock);
  Queue(client, packets::FileHeader(100, 1, "s.bin"));
  client.OnFileHeader();
  Bytes data(50, 3);
  client.OnReceive(50, data.data());
  client.OnClose();
  EXPECT_FALSE(client.WriteFileChunk());
  EXPECT_EQ(ReadFileBytes(Staged("s.bin")).size(), 0u);
}

TEST_F(DownloadTest, FileEndWithBytesMissingIsNotInstalled) {
  TraceCapture traces;
  ManualClock clock;
  PatchClient client(clock);
  Queue(client, packets::FileHeader(10, 1, "m.bin"));
  client.OnFileHeader();
  Bytes data(5, 4);
  client.OnReceive(5, data.data());
  ASSERT_TRUE(client.WriteFileChunk());
  Queue(client, packets::FileEnd());  // as though it had bypassed the counter
  client.OnFileEnd();
  EXPECT_TRUE(traces.Contains("파일 다운로드가 정상적이지 않습니다"));
  EXPECT_FALSE(traces.Contains("파일 받기 완료"));
  EXPECT_EQ(Head(client), OP_END);
}

// A small file's bytes and its OP_FILE_END often come in one piece, which the network
// thread may route just after the patch loop found the file ring empty: the file end then
// comes first in the loop, and must write those bytes rather than call the file short.
TEST_F(DownloadTest, FileEndArrivingWithTheLastBytesWritesThemFirst) {
  TraceCapture traces;
  ManualClock clock;
  PatchClient client(clock);
  Queue(client, packets::FileHeader(7, 2, "a.txt"));
  client.OnFileHeader();
  const Bytes piece = packets::Cat({Bytes{'m', 'a', 'n', 'u', 'a', 'l', '\n'}, packets::FileEnd()});
  ASSERT_EQ(client.OnReceive(static_cast<int>(piece.size()), piece.data()), 1);
  client.OnFileEnd();
  EXPECT_EQ(ReadFileBytes("a.txt"), (Bytes{'m', 'a', 'n', 'u', 'a', 'l', '\n'}));
  EXPECT_TRUE(traces.Contains("파일 받기 완료"));
  EXPECT_FALSE(traces.Contains("파일 다운로드가 정상적이지 않습니다"));
  EXPECT_NE(Head(client), OP_END) << "the run goes on";
}

TEST_F(DownloadTest, PatchDoneAfterAFailedFileDoesNotFinishTheRun) {
  ManualClock clock;
  PatchClient client(clock);
  Queue(client, packets::FileHeader(10, 1, "m.bin"));
  client.OnFileHeader();
  Queue(client, packets::Cat({packets::FileEnd(), packets::PatchDone()}));  // no data, no acknowledgement
  client.OnFileEnd();
  uint8_t opcode = 0;
  uint16_t length = 0;
  ASSERT_TRUE(client.PeekPacketHeader(opcode, length));
  ASSERT_EQ(opcode, OP_PATCH_DONE) << "queued ahead of the end marker, so it is still handled";
  client.HandlePatchDone();
  EXPECT_FALSE(client.PatchDone());
  EXPECT_FALSE(client.LaunchAllowed());
  EXPECT_NE(ui.LastTextOf(IDC_STATUS_TEXT), "Completed Patch Update");
}

TEST_F(DownloadTest, ChunkThatCannotBeOpenedAbandonsTheFile) {
  TraceCapture traces;
  ManualClock clock;
  PatchClient client(clock);
  Queue(client, packets::FileHeader(10, 1, "gone.bin"));
  client.OnFileHeader();
  Bytes data(10, 4);
  client.OnReceive(10, data.data());
  Queue(client, packets::FileEnd());
  std::filesystem::remove(Staged("gone.bin"));
  EXPECT_FALSE(client.WriteFileChunk());
  EXPECT_TRUE(traces.Contains("파일 받기 에러"));
  EXPECT_STREQ(client.FileName(), "");
  EXPECT_EQ(client.RemainingBytes(), 0);
  // OP_FILE_END was queued before the end marker: the abandoned file is not acknowledged.
  client.OnFileEnd();
  EXPECT_TRUE(traces.Contains("파일 다운로드가 정상적이지 않습니다"));
  EXPECT_FALSE(traces.Contains("파일 받기 완료"));
}

// Chunks written within the figures' interval of the last shown figures change no
// control; the first chunk and the one that completes the file are shown.
TEST_F(DownloadTest, FiguresAreShownAtMostOncePerInterval) {
  ManualClock clock(1000);
  PatchClient client(clock);
  client.BindProgressDialog(ui.ProgressDialog());
  Queue(client, packets::FileHeader(4 * 65536, 1, "p.bin"));
  client.OnFileHeader();
  const Bytes data(65536, 9);
  const size_t before = ui.Events().size();
  constexpr uint32_t kFirst = 1010;
  constexpr uint32_t kInterval = patching::kFigureIntervalMs;
  struct Step {
    uint32_t at;
    const char* status;  // the status line after the chunk
    bool shown;          // the chunk changed controls
  } steps[] = {
      {kFirst, "Receiving 1. p.bin  (64.00 KB / 256.00 KB)", true},                    // the first chunk
      {kFirst + kInterval - 1, "Receiving 1. p.bin  (64.00 KB / 256.00 KB)", false},   // just before: nothing
      {kFirst + kInterval, "Receiving 1. p.bin  (192.00 KB / 256.00 KB)", true},       // an interval after
      {kFirst + kInterval + 10, "Receiving 1. p.bin  (256.00 KB / 256.00 KB)", true},  // the last chunk, at once
  };
  size_t seen = before;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    clock.Set(step.at);
    ASSERT_EQ(client.OnReceive(static_cast<int>(data.size()), data.data()), 1);  // a chunk a turn
    ASSERT_TRUE(client.WriteFileChunk());
    EXPECT_EQ(ui.LastTextOf(IDC_STATUS_TEXT), step.status);
    const size_t now = ui.Events().size();
    EXPECT_EQ(now != seen, step.shown);
    seen = now;
  }
  EXPECT_EQ(ui.LastPos(IDC_PROGRESS_BAR), 256);
  EXPECT_EQ(ui.LastRange(IDC_PROGRESS_BAR), 256);
}

// Bytes that arrive while the resume question is open (before OP_RESUME went out) are no
// file data: they are left to the framing, and the counter is exactly what remains after
// the answer.
TEST_F(DownloadTest, BytesBeforeTheResumeWasQueuedAreNotFileData) {
  class ReceivingUi : public ScriptedUi {
   public:
    ui::Answer ShowMessageBox(ui::WindowHandle owner, const char* text, const char* caption,
                              ui::Buttons buttons) override {
      if (client != nullptr) {
        const Bytes early(4500, 0x5A);
        taken = client->OnReceive(static_cast<int>(early.size()), early.data());
      }
      return ScriptedUi::ShowMessageBox(owner, text, caption, buttons);
    }
    PatchClient* client = nullptr;
    int taken = -1;
  } answering;
  WriteFileBytes(Staged("r.bin"), Pattern(1000, 7));
  WriteResumeRecord(2, 5000, "r.bin");
  ManualClock clock;
  PatchClient client(clock);
  answering.client = &client;
  Queue(client, packets::FileHeader(5000, 2, "r.bin"));
  client.OnFileHeader();
  ASSERT_EQ(answering.Boxes().size(), 1u);
  EXPECT_EQ(answering.taken, 0) << "the early bytes went to the receive ring";
  EXPECT_EQ(client.RemainingBytes(), 4000);
  EXPECT_FALSE(client.WriteFileChunk()) << "nothing to write";
  EXPECT_EQ(ReadFileBytes(Staged("r.bin")), Pattern(1000, 7));
}

// A chunk writer that gives up queues the end of the run before it clears the counter:
// file bytes the network thread routes in between never land ahead of OP_END.
TEST_F(DownloadTest, AFailedChunkQueuesTheEndBeforeFileBytesCanFollow) {
  class RoutingClient : public PatchClient {
   public:
    using PatchClient::PatchClient;
    void OnClose() override {
      // The network thread, at the worst moment: more bytes of the file arrive.
      const Bytes late(8, 0x42);
      if (OnReceive(static_cast<int>(late.size()), late.data()) == 0) {
        Stream().ReceiveRing().Write(static_cast<int>(late.size()), late.data());
      }
      PatchClient::OnClose();
    }
  };
  TraceCapture traces;
  ManualClock clock;
  RoutingClient client(clock);
  Queue(client, packets::FileHeader(100, 1, "gone.bin"));
  client.OnFileHeader();
  const Bytes data(10, 4);
  ASSERT_EQ(client.OnReceive(10, data.data()), 1);
  std::filesystem::remove(Staged("gone.bin"));
  EXPECT_FALSE(client.WriteFileChunk());
  EXPECT_EQ(Head(client), OP_END) << "the end comes first; no file byte is framed as a packet";
  EXPECT_EQ(client.RemainingBytes(), 0);
}

// Before a file is answered, the free space of the game folder's file system must hold
// what remains to be received; bytes of a local file about to be replaced count as free.
TEST_F(DownloadTest, FreeSpaceIsCheckedBeforeAnythingIsWritten) {
  static uint64_t freeBytes = 0;
  static bool known = true;
  struct Restore {
    port::FreeSpaceQuery saved = port::QueryFreeSpace;
    ~Restore() { port::QueryFreeSpace = saved; }
  } restore;
  port::QueryFreeSpace = [](const char*, uint64_t& bytes) {
    bytes = freeBytes;
    return known;
  };
  struct Case {
    const char* what;
    uint64_t free;
    bool known;
    size_t local;
    bool recorded;  // the local file is the recorded download (resumed)
    bool fits;
    const char* box;
  } cases[] = {
      {"fits exactly", 3000000, true, 0, false, true, nullptr},
      {"one byte short", 2999999, true, 0, false, false, "Not enough disk space (needed 2.86 MB, free 2.86 MB)"},
      {"far too little", 1000, true, 0, false, false, "Not enough disk space (needed 2.86 MB, free 1000 Bytes)"},
      {"an older file is replaced", 2000000, true, 1000000, false, true, nullptr},
      {"resumed: only the rest", 2000000, true, 1000000, true, true, nullptr},
      {"resumed, rest too large", 1500000, true, 500000, true, false,
       "Not enough disk space (needed 2.38 MB, free 1.42 MB)"},
      {"free space unknown", 0, false, 0, false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freeBytes = c.free;
    known = c.known;
    ScriptedUi answers;
    if (c.local > 0) WriteFileBytes(Staged("big.bin"), Pattern(c.local, 3));
    if (c.recorded) WriteResumeRecord(4, 3000000, "big.bin");
    ManualClock clock;
    PatchClient client(clock);
    Queue(client, packets::FileHeader(3000000, 4, "big.bin"));
    client.OnFileHeader();
    std::vector<ScriptedUi::Event> boxes = answers.Boxes();
    if (c.recorded) {
      ASSERT_FALSE(boxes.empty());
      boxes.erase(boxes.begin());  // the resume question
    }
    if (c.fits) {
      EXPECT_TRUE(boxes.empty());
      EXPECT_NE(Head(client), OP_END);
      EXPECT_EQ(client.RemainingBytes(), static_cast<int32_t>(3000000 - (c.recorded ? c.local : 0)));
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, c.box);
      EXPECT_EQ(boxes[0].caption, "ERROR");
      EXPECT_EQ(Head(client), OP_END) << "the run ends";
      EXPECT_EQ(client.RemainingBytes(), 0);
      EXPECT_EQ(ReadFileBytes(Staged("big.bin")).size(), c.local) << "nothing written";
      if (!c.recorded) {
        EXPECT_FALSE(FileExists(PatchClient::kResumeRecordFile));
      }
    }
    std::filesystem::remove(Staged("big.bin"));
    std::filesystem::remove(PatchClient::kResumeRecordFile);
  }
}

// While file bytes are expected, the pump may read only what the fixed file ring holds,
// and once the ring has filled, nothing until half of it is free.
TEST_F(DownloadTest, ReceiveRoomFollowsTheFileRing) {
  ManualClock clock;
  PatchClient client(clock);
  EXPECT_EQ(client.ReceiveRoom(), StreamHandler::kAnyRoom) << "no file: the receive ring bounds the pump";
  EXPECT_EQ(client.ReceiveTake(), 0);
  const int capacity = PatchClient::kFileRingCapacity;
  Queue(client,
        packets::FileHeader(static_cast<uint32_t>(capacity) * 2 + 100 + PatchClient::kTurnWriteBytes, 1, "ring.bin"));
  client.OnFileHeader();
  EXPECT_EQ(client.ReceiveRoom(), capacity);
  EXPECT_EQ(client.ReceiveTake(), capacity);
  const Bytes block(static_cast<size_t>(capacity) - 100, 1);
  ASSERT_EQ(client.OnReceive(static_cast<int>(block.size()), block.data()), 1);
  EXPECT_EQ(client.ReceiveRoom(), 100);
  EXPECT_EQ(client.ReceiveTake(), 100);
  ASSERT_TRUE(client.WriteFileChunk());
  constexpr int kTurn = PatchClient::kTurnWriteBytes;
  EXPECT_EQ(client.ReceiveRoom(), 100 + kTurn) << "never full: room as it comes";
  EXPECT_EQ(client.ReceiveTake(), 100 + kTurn);
  ASSERT_EQ(client.OnReceive(100 + kTurn, block.data()), 1);
  EXPECT_EQ(client.ReceiveRoom(), 0);
  int turns = 0;
  while (client.ReceiveRoom() == 0 && client.WriteFileChunk()) ++turns;
  EXPECT_EQ(turns, capacity / 2 / kTurn) << "full: no room until half of the ring is free";
  EXPECT_EQ(client.ReceiveRoom(), capacity / 2);
  ASSERT_TRUE(client.WriteFileChunk());
  EXPECT_EQ(client.ReceiveRoom(), capacity / 2 + kTurn);
  // Once the rest of the file fits, what follows it goes to the receive ring.
  while (client.WriteFileChunk()) {
  }
  const Bytes rest(static_cast<size_t>(capacity) + 100, 2);
  ASSERT_EQ(client.OnReceive(capacity, rest.data()), 1);
  EXPECT_EQ(client.ReceiveRoom(), 0);
  EXPECT_EQ(client.ReceiveTake(), 0);
  while (client.WriteFileChunk()) {
  }
  EXPECT_EQ(client.ReceiveRoom(), StreamHandler::kAnyRoom);
  EXPECT_EQ(client.ReceiveTake(), 100) << "only the file's last bytes are taken; what follows is framed";
}

// Whole runs against a scripted server, one case each: the game folder before, what the
// server sends and what the client must send back, and what the run leaves. A table of
// cases, a block each.
// NOLINTNEXTLINE(readability-function-size)
std::vector<whole_run::Case> WholeRuns() {
  using whole_run::Text;
  const std::string resumeBox = "Do you want to resume the previous download";
  const std::string completed = "Completed Patch Update";
  const Bytes a = Pattern(100000, 1), c = Pattern(70000, 3);
  const Bytes part = Pattern(5000, 9), news = Pattern(300, 3), cut = Pattern(1000, 4);
  const Bytes partHead(part.begin(), part.begin() + 1000);
  const std::string packageBytes = testsupport::GzipBytes(
      testsupport::PackageBytes().Folder("data").File("data\\m.map", "map three\n").End().Bytes());
  const Bytes package(packageBytes.begin(), packageBytes.end());
  const Bytes large = Pattern(64u << 20, 42);
  const std::string record = PatchClient::kResumeRecordFile;

  std::vector<whole_run::Case> runs;
  {
    whole_run::Case& r = runs.emplace_back();
    r.what = "several files of two patches with a notice between";
    r.script.Hello(0).File("a.bin", 4, a).Notice("between").File("empty.bin", 4, {}).File("c.dat", 5, c).PatchDone();
    r.after = {{"a.bin", a}, {"empty.bin", {}}, {"c.dat", c}};
    r.absent = {record};  // no download is in progress
    r.notices = {"between"};
    r.status = completed;
  }
  {
    whole_run::Case& r = runs.emplace_back();
    r.what = "a package of the next patch is unpacked and the patch recorded";
    r.before = {{"patch.inf", {2, 0, 0, 0}}};
    r.script.Hello(2).File("patch3.kgz", 3, package).PatchDone();
    r.after = {{"data/m.map", Text("map three\n")}, {"patch.inf", {3, 0, 0, 0}}};
    r.absent = {"patch3.kgz", record};
    r.status = completed;
  }
  {
    whole_run::Case& r = runs.emplace_back();
    r.what = "a resumed run appends after the bytes on disk";
    r.before = {{Staged("part.bin"), partHead}, {record, Text("1 5000 part.bin\n")}};
    r.answers = {ui::Answer::Yes};
    r.script.Hello(0).File("part.bin", 1, part, 1000).PatchDone();
    r.after = {{"part.bin", part}};
    r.absent = {record};
    r.boxes = {resumeBox};
  }
  {
    // A patch that was not recorded is sent again from its first file: a plain file
    // received anew before the package must not take away the package's resume.
    whole_run::Case& r = runs.emplace_back();
    r.what = "a plain file received anew keeps the resume of the package after it";
    r.before = {{"news.txt", news}, {Staged("part.bin"), partHead}, {record, Text("1 5000 part.bin\n")}};
    r.answers = {ui::Answer::Yes};
    r.script.Hello(0).File("news.txt", 1, news).File("part.bin", 1, part, 1000).PatchDone();
    r.after = {{"news.txt", news}, {"part.bin", part}};
    r.absent = {record};    // both files ended
    r.boxes = {resumeBox};  // only the package is asked about
  }
  {
    whole_run::Case& r = runs.emplace_back();
    r.what = "a large random file in random pieces arrives byte for byte";
    r.script.Hello(0).File("large.bin", 1, large, 0, 200000).PatchDone();
    r.after = {{"large.bin", large}};
  }
  // A server that goes silent while the client waits for it: after the stall time-out the
  // connection counts as cut, the run ends, and a partial file stays for resume.
  {
    whole_run::Case& r = runs.emplace_back();
    r.what = "silent after the request";
    r.script.Hello(0);
    r.closeAtEnd = false;
    r.stallTimeoutMs = 300;
    r.traces = {"stalled connection"};
    r.patchDone = false;
    r.launched = false;
  }
  {
    whole_run::Case& r = runs.emplace_back();
    r.what = "silent in the middle of a file";
    r.script.Hello(0).Send(packets::FileHeader(5000, 1, "cut.bin")).Expect(Resume(0)).Send(cut);
    r.closeAtEnd = false;
    r.stallTimeoutMs = 300;
    r.after = {{Staged("cut.bin"), cut}, {record, Text("1 5000 cut.bin\n")}};  // staged, and can be resumed
    r.absent = {"cut.bin"};
    r.traces = {"stalled connection"};
    r.patchDone = false;
    r.launched = false;
  }
  return runs;
}

TEST_F(DownloadTest, WholeRunsAgainstAScriptedServer) {
  for (const whole_run::Case& run : WholeRuns()) {
    TempFolder game;  // a game folder of its own
    ScriptedUi runUi;
    whole_run::Play(run, runUi);
  }
}

}  // namespace
