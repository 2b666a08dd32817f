// The file being received and the game folder's links and names: a link swapped in while
// the file is received stops it without writing through the link, and a name the locale
// cannot spell is refused before anything is created.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "ui/message_catalogue.h"
#include "patching/patch_client.h"
#include "port/files.h"
#include "support/packets.h"
#include "support/scripted_ui.h"
#include "support/temp_folder.h"
#include "support/test_clock.h"
#include "support/trace_capture.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DownloadLinksTest : public ClientFixture {
 protected:
  void TearDown() override { port::UseNameCharset(nullptr); }
};

// The client opens the file again for every chunk: after the first chunk the file, or
// the folder that holds it, becomes a link to a file elsewhere. The next chunk is not
// written there, and the run is abandoned.
TEST_F(DownloadLinksTest, ALinkSwappedInMidDownloadIsNotWrittenThrough) {
  for (bool swapFolder : {false, true}) {
    SCOPED_TRACE(swapFolder ? "the folder swapped" : "the file swapped");
    fs::path elsewhere = folder.Path() / (swapFolder ? "elsewhere-folder" : "elsewhere-file");
    fs::create_directory(elsewhere);
    std::ofstream(elsewhere / "f.bin", std::ios::binary) << "outside";
    // The file is received in the staging folder: that is where the links are put.
    const char* name = swapFolder ? "data1\\f.bin" : "data2\\f.bin";
    const fs::path staged = Staged(name);
    const fs::path holder = staged.parent_path();

    ManualClock clock(0);
    PatchClient client(clock);
    client.BindProgressDialog(ui.ProgressDialog());
    Queue(client, packets::FileHeader(200000, 1, name));
    client.OnFileHeader();
    Bytes data(65536, 7);
    ASSERT_EQ(client.OnReceive(static_cast<int>(data.size()), data.data()), 1);
    ASSERT_TRUE(client.WriteFileChunk());  // the first 64 KiB
    ASSERT_EQ(client.OnReceive(static_cast<int>(data.size()), data.data()), 1);

    const fs::path moved = swapFolder ? fs::path(holder.string() + ".real") : fs::path(staged.string() + ".real");
    if (swapFolder) {
      fs::rename(holder, moved);
      fs::create_directory_symlink(elsewhere, holder);
      std::ofstream(elsewhere / staged.filename(), std::ios::binary) << "outside";
    } else {
      fs::rename(staged, moved);
      fs::create_symlink(elsewhere / "f.bin", staged);
    }
    EXPECT_FALSE(client.WriteFileChunk());
    EXPECT_EQ(client.RemainingBytes(), 0);
    EXPECT_EQ(Head(client), OP_END);  // the run ends
    EXPECT_EQ(Contents(elsewhere / (swapFolder ? staged.filename() : fs::path("f.bin"))), "outside");
    EXPECT_EQ(fs::file_size(swapFolder ? moved / staged.filename() : moved), 65536u);
    fs::remove_all("kespatch.staging");  // a link in it is removed, not followed
  }
}

// A name that is safe in code page 949 but has no spelling in the locale's charset is
// refused as an unsafe one: nothing is created and no resume is asked for.
TEST_F(DownloadLinksTest, ANameTheLocaleCannotSpellIsRefused) {
  port::UseNameCharset("EUC-KR");
  {
    TraceCapture traces;
    ManualClock clock;
    PatchClient client(clock);
    Queue(client, packets::FileHeader(10, 1, "똠.bin"));  // not in EUC-KR
    client.OnFileHeader();
    EXPECT_TRUE(traces.Contains("file name refused (no native spelling)"));
    EXPECT_EQ(Head(client), OP_END);
    EXPECT_TRUE(fs::is_empty(fs::current_path())) << "nothing was created";
  }
  // One it can spell is created under its converted name.
  port::UseNameCharset("UTF-8");
  ManualClock clock;
  PatchClient client(clock);
  Queue(client, packets::FileHeader(10, 1, "맵.bin"));
  client.OnFileHeader();
  EXPECT_EQ(client.RemainingBytes(), 10);
  // Received under a staging name of its own; the converted name is the one it gets at
  // its place in the game folder.
  EXPECT_TRUE(fs::exists(Staged("맵.bin")));
}

}  // namespace
