// What a run of many files costs per file: the dialog's texts at the figures' pace across
// files, the free space asked once an interval, the staging folders made when missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "port/disk_space.h"
#include "protocol/server_packets.h"
#include "support/test_clock.h"
#include "ui/control_ids.h"

namespace {

using Bytes = std::vector<uint8_t>;

class FilePaceTest : public ClientFixture {
 protected:
  // One file from its header to its last chunk written, at the clock's time.
  void Receive(PatchClient& client, const std::string& name, uint32_t size) {
    auto header = protocol::BuildFileHeader(size, 1, name);
    Queue(client, Bytes(header.begin(), header.end()));
    client.OnFileHeader();
    ASSERT_EQ(client.RemainingBytes(), static_cast<int32_t>(size)) << name << " refused";
    Bytes data(size, 0x5a);
    for (uint32_t at = 0; at < size; at += 65536) {
      const int n = static_cast<int>(std::min<uint32_t>(65536, size - at));
      ASSERT_EQ(client.OnReceive(n, data.data() + at), 1);
    }
    while (client.WriteFileChunk()) {
    }
  }
};

TEST_F(FilePaceTest, SmallFilesShowTheirTextsAtTheFiguresPace) {
  ManualClock clock(5000);
  PatchClient client(clock);
  client.BindProgressDialog(ui.ProgressDialog());
  struct Step {
    uint32_t at;
    const char* name;
    uint32_t size;
    std::vector<std::string> shown;  // the status lines the file adds
  } steps[] = {
      // The run's first file.
      {5000, "a.bin", 4096, {"Reciving the 1. a.bin file", "Receiving 1. a.bin  (4.00 KB / 4.00 KB)"}},
      // Within the interval after the last texts.
      {5100, "b.bin", 4096, {}},
      {5499, "c.bin", 4096, {}},
      // The interval has passed.
      {5500, "d.bin", 4096, {"Reciving the 1. d.bin file", "Receiving 1. d.bin  (4.00 KB / 4.00 KB)"}},
      // Longer than a turn's writing: shown as always.
      {5510,
       "big.bin",
       2 << 20,
       {"Reciving the 1. big.bin file", "Receiving 1. big.bin  (1.00 MB / 2.00 MB)",
        "Receiving 1. big.bin  (2.00 MB / 2.00 MB)"}},
      {5520, "e.bin", 4096, {}},
  };
  std::vector<std::string> expected;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock.Set(s.at);
    Receive(client, s.name, s.size);
    expected.insert(expected.end(), s.shown.begin(), s.shown.end());
    EXPECT_EQ(ui.TextsOf(IDC_STATUS_TEXT), expected);
  }
  // A file hidden at its header whose chunk comes an interval after the last texts is
  // shown from that chunk to its end.
  clock.Set(5900);
  auto header = protocol::BuildFileHeader(8192, 1, "slow.bin");
  Queue(client, Bytes(header.begin(), header.end()));
  client.OnFileHeader();
  Bytes half(4096, 1);
  client.OnReceive(4096, half.data());
  clock.Set(6010);
  ASSERT_TRUE(client.WriteFileChunk());
  EXPECT_EQ(ui.LastTextOf(IDC_STATUS_TEXT), "Receiving 1. slow.bin  (4.00 KB / 8.00 KB)");
  client.OnReceive(4096, half.data());
  ASSERT_TRUE(client.WriteFileChunk());
  EXPECT_EQ(ui.LastTextOf(IDC_STATUS_TEXT), "Receiving 1. slow.bin  (8.00 KB / 8.00 KB)");
}

TEST_F(FilePaceTest, FreeSpaceIsAskedOnceAnIntervalWhileEnough) {
  static int asked = 0;
  static uint64_t freeBytes = 0;
  struct Restore {
    port::FreeSpaceQuery saved = port::QueryFreeSpace;
    ~Restore() { port::QueryFreeSpace = saved; }
  } restore;
  port::QueryFreeSpace = [](const char*, uint64_t& bytes) {
    ++asked;
    bytes = freeBytes;
    return true;
  };
  ManualClock clock(5000);
  PatchClient client(clock);
  freeBytes = 10000;
  Receive(client, "a.bin", 4000);
  Receive(client, "b.bin", 4000);
  EXPECT_EQ(asked, 1) << "the figure left (6000 bytes) served the second file";
  // 2000 bytes are left of the figure: the third file asks again, and fits what is free now.
  freeBytes = 50000;
  Receive(client, "c.bin", 4000);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(ui.Boxes().empty()) << "a figure that fell short never refuses a file";
  clock.Set(6000);
  Receive(client, "d.bin", 100);
  EXPECT_EQ(asked, 3) << "an interval later the file system is asked anew";
  // Free space taken by others meanwhile is seen at the next question.
  clock.Set(7000);
  freeBytes = 100;
  auto header = protocol::BuildFileHeader(4000, 1, "e.bin");
  Queue(client, Bytes(header.begin(), header.end()));
  client.OnFileHeader();
  ASSERT_EQ(ui.Boxes().size(), 1u);
  EXPECT_EQ(Head(client), OP_END);
}

TEST_F(FilePaceTest, StagingFoldersRemovedBetweenFilesAreMadeAgain) {
  ManualClock clock(5000);
  PatchClient client(clock);
  Receive(client, "a.bin", 100);
  ASSERT_TRUE(FileExists(Staged("a.bin")));
  std::filesystem::remove_all("kespatch.staging");
  Receive(client, "b.bin", 100);
  EXPECT_EQ(ReadFileBytes(Staged("b.bin")), Bytes(100, 0x5a));
  EXPECT_NE(Head(client), OP_END);
}

TEST_F(FilePaceTest, TheResumeQuestionComesUnderTheStatusLineOfItsFile) {
  ManualClock clock(5000);
  WriteFileBytes(Staged("r.bin"), Bytes(1000, 7));
  const std::string record = "1 8000 r.bin\n";
  WriteFileBytes(PatchClient::kResumeRecordFile, Bytes(record.begin(), record.end()));
  PatchClient resuming(clock);
  resuming.BindProgressDialog(ui.ProgressDialog());
  Receive(resuming, "a.bin", 100);
  clock.Set(5100);  // within the interval: a file without a question would not be shown
  ui.AnswerBoxes({ui::Answer::Yes});
  auto header = protocol::BuildFileHeader(8000, 1, "r.bin");
  Queue(resuming, Bytes(header.begin(), header.end()));
  resuming.OnFileHeader();
  EXPECT_EQ(resuming.RemainingBytes(), 7000) << "resumed";
  std::string lastStatus;
  for (const ScriptedUi::Event& e : ui.Events()) {
    if (e.kind == ScriptedUi::Event::Text && e.id == IDC_STATUS_TEXT) lastStatus = e.text;
    if (e.kind == ScriptedUi::Event::Box) {
      EXPECT_EQ(lastStatus, "Reciving the 1. r.bin file");
    }
  }
  EXPECT_EQ(ui.Boxes().size(), 1u);
}

std::string RecordText() {
  const Bytes bytes =
      FileExists(PatchClient::kResumeRecordFile) ? ReadFileBytes(PatchClient::kResumeRecordFile) : Bytes{};
  return std::string(bytes.begin(), bytes.end());
}

// A file whole after its first turn has nothing to resume; one left part written has its
// line before more of it comes; a line of the name that names another download goes at
// the header, before anything of the new file is written.
TEST_F(FilePaceTest, TheRecordNamesOnlyFilesLeftPartWritten) {
  const std::string before = "9 4096 a.bin\n1 900 q.bin\n";
  WriteFileBytes(PatchClient::kResumeRecordFile, Bytes(before.begin(), before.end()));
  ManualClock clock(5000);
  PatchClient client(clock);
  auto header = protocol::BuildFileHeader(4096, 1, "a.bin");
  Queue(client, Bytes(header.begin(), header.end()));
  client.OnFileHeader();
  EXPECT_EQ(RecordText(), "1 900 q.bin\n") << "the stale line of a.bin is gone at its header";
  Bytes data(4096, 3);
  client.OnReceive(4096, data.data());
  ASSERT_TRUE(client.WriteFileChunk());
  EXPECT_EQ(RecordText(), "1 900 q.bin\n") << "a.bin was whole after one turn";

  header = protocol::BuildFileHeader(8192, 1, "b.bin");
  Queue(client, Bytes(header.begin(), header.end()));
  client.OnFileHeader();
  client.OnReceive(4096, data.data());
  ASSERT_TRUE(client.WriteFileChunk());
  EXPECT_EQ(RecordText(), "1 900 q.bin\n1 8192 b.bin\n") << "b.bin is part written";
}

}  // namespace
