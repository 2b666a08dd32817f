// One table of packages, each with the verdict a player's client gives it, read by both
// readers of the format: kespack's (pack::ReadPackage, behind verify) and the client's
// (install::UnpackPackage, and install::InstallFile for the .kgz as received). They must
// agree row for row: a package verify passes is one every client unpacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "install/installer.h"
#include "package.h"
#include "support/gzip_bytes.h"
#include "support/package_bytes.h"
#include "support/temp_folder.h"
#include "support/trace_capture.h"

namespace {

namespace fs = std::filesystem;
using Package = testsupport::PackageBytes;
using Strings = std::vector<std::string>;

enum class Verdict {
  Taken,
  Refused,
};

struct PackageCase {
  const char* what;
  std::string bytes;  // the package as unpacked; the test also gzips it
  Verdict verdict;    // what a player's client does with it
};

std::string Nul(const std::string& text) { return text + '\0'; }

std::vector<PackageCase> Cases() {
  const std::string big(0x10000, 'b');
  return {
      {"shortest end record", Package().End().Bytes(), Verdict::Taken},
      {"folders and files", Package().Folder("a").Folder("a\\b").File("a\\b\\c", "xyz").File("a/d", "1").End().Bytes(),
       Verdict::Taken},
      {"file of size 0 and a larger one", Package().File("e", "").File("big", big).End().Bytes(), Verdict::Taken},
      // A folder the package does not make is made when the records are moved into place.
      {"file in a folder the package does not make", Package().File("maps\\f", "1").End().Bytes(), Verdict::Taken},
      {"bytes after the end record", Package().End().Raw("garbage").Bytes(), Verdict::Taken},
      {"name up to its first NUL", Package().Record('d', Nul("ab") + Nul("cd")).End().Bytes(), Verdict::Taken},
      {"name of 254 bytes", Package().File(std::string(254, 'n'), "1").End().Bytes(), Verdict::Taken},
      {"Korean name in code page 949", Package().Folder("\xc7\xd1").File("\xc7\xd1\\\xb1\xdb", "1").End().Bytes(),
       Verdict::Taken},
      // The end record's name is read and ignored.
      {"end record name without its NUL", Package().Record('e', "x").Bytes(), Verdict::Taken},
      {"folder, then a file of that name", Package().Folder("a").File("a", "1").End().Bytes(), Verdict::Refused},
      // The folder record finds something there by that name, as for a folder the player has.
      {"file, then a folder of that name", Package().File("a", "1").Folder("a").End().Bytes(), Verdict::Taken},
      {"a name twice", Package().File("a", "1").File("a", "2").End().Bytes(), Verdict::Taken},
      {"empty package", "", Verdict::Refused},
      {"no end record", Package().File("a", "abc").Bytes(), Verdict::Refused},
      {"name length byte missing", "f", Verdict::Refused},
      {"name length 0", Package().Raw(std::string("d\0", 2)).End().Bytes(), Verdict::Refused},
      {"end record with name length 0", std::string("e\0", 2), Verdict::Refused},
      {"name shorter than its length",
       Package()
           .Raw("f\x05"
                "ab")
           .Bytes(),
       Verdict::Refused},
      {"name without its NUL", Package().Record('d', "abc").Folder("b").End().Bytes(), Verdict::Refused},
      {"unknown code", Package().File("a", "1").Record('x', Nul("")).End().Bytes(), Verdict::Refused},
      {"upper-case D", Package().Record('D', Nul("a")).End().Bytes(), Verdict::Refused},
      {"size missing", Package().Record('f', Nul("a")).Raw("\x01").Bytes(), Verdict::Refused},
      {"content cut short", Package().Record('f', Nul("b")).Size(10).Raw("abc").Bytes(), Verdict::Refused},
      {"content of 2 GiB", Package().Record('f', Nul("b")).Size(0x80000000u).Raw("abc").End().Bytes(),
       Verdict::Refused},
      {"content of 4 GiB - 1", Package().Record('f', Nul("b")).Size(0xFFFFFFFFu).Raw("abc").End().Bytes(),
       Verdict::Refused},
      {"empty name", Package().Folder("").End().Bytes(), Verdict::Refused},
      {"parent folder", Package().File("..\\evil", "1").End().Bytes(), Verdict::Refused},
      {"parent folder, slash", Package().Folder("a").File("a/../../evil", "1").End().Bytes(), Verdict::Refused},
      {"absolute name", Package().File("\\evil", "1").End().Bytes(), Verdict::Refused},
      {"drive name", Package().File("C:evil", "1").End().Bytes(), Verdict::Refused},
      {"stream name", Package().File("evil:stream", "1").End().Bytes(), Verdict::Refused},
      {"device name", Package().File("CON", "1").End().Bytes(), Verdict::Refused},
      {"device name with an extension", Package().Folder("nul.txt").End().Bytes(), Verdict::Refused},
      {"trailing dot", Package().File("evil.", "1").End().Bytes(), Verdict::Refused},
      {"trailing space", Package().Folder("evil ").End().Bytes(), Verdict::Refused},
      {"wildcard", Package().File("e*vil", "1").End().Bytes(), Verdict::Refused},
      {"control character", Package().File("e\x01vil", "1").End().Bytes(), Verdict::Refused},
      {"empty component", Package().Folder("a").File("a\\\\b", "1").End().Bytes(), Verdict::Refused},
      {"lone lead byte of code page 949", Package().File("a\xc7", "1").End().Bytes(), Verdict::Refused},
  };
}

// The client's side: the status line is not looked at, the patch recorded and the
// failures shown only count.
class CountingHost : public install::Host {
 public:
  void SetStatus(const char*) override {}
  void ShowFailure(const install::Failure&) override { ++failures; }
  void RecordPatch() override { ++recorded; }
  int recorded = 0;
  int failures = 0;
};

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the client's installer on bytes under name in a new game folder below root (that
// holds folder, when given): true when it took the package (and recorded the patch).
// failures, when given: how many failures it told the player.
bool ClientTakes(const fs::path& root, const std::string& name, const std::string& bytes,
                 const std::string& folder = "", int* failures = nullptr) {
  const fs::path game = root / "game";
  fs::remove_all(game);
  fs::create_directories(game);
  if (!folder.empty()) fs::create_directories(game / folder);
  WriteBytes(game / name, bytes);
  const fs::path previous = fs::current_path();
  fs::current_path(game);
  TraceCapture traces;
  CountingHost host;
  const bool result =
      name.ends_with(".kgz") ? install::InstallFile(name.c_str(), host) : install::UnpackPackage(name.c_str(), host);
  fs::current_path(previous);
  EXPECT_EQ(host.recorded, result ? 1 : 0);
  if (failures != nullptr) *failures = host.failures;
  return result;
}

// kespack verify's reading of bytes as the file name.
pack::ReadResult VerifyReads(const fs::path& root, const std::string& name, const std::string& bytes) {
  WriteBytes(root / name, bytes);
  return pack::ReadPackage(root / name);
}

TEST(PackageCases, KespackAndTheClientAgreeRowForRow) {
  TempFolder root;
  for (const PackageCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    const std::string kgz = testsupport::GzipBytes(c.bytes);
    ASSERT_FALSE(kgz.empty());
    const bool passes = c.verdict != Verdict::Refused;
    for (const auto& [name, bytes] : {std::pair{"p", c.bytes}, std::pair{"p.kgz", kgz}}) {
      SCOPED_TRACE(name);
      const pack::ReadResult read = VerifyReads(root.Path(), name, bytes);
      EXPECT_EQ(read.ok, passes) << "kespack: " << read.problem;
      int failures = 0;
      EXPECT_EQ(ClientTakes(root.Path(), name, bytes, "", &failures), c.verdict == Verdict::Taken) << "client";
      // A package the client refuses has told the player so in a box; one it takes, nothing.
      EXPECT_EQ(failures != 0, c.verdict == Verdict::Refused) << "client's boxes";
    }
  }
}

// The gzip wrapper of a .kgz, damaged: both readers take or refuse it alike.
TEST(PackageCases, DamagedGzipIsJudgedAlike) {
  struct GzipCase {
    const char* what;
    std::string kgz;
    bool accepted;
  };
  const std::string package = Package().Folder("d").File("d\\f", std::string(5000, 'x')).End().Bytes();
  const std::string kgz = testsupport::GzipBytes(package);
  std::string badCrc = kgz;
  badCrc[badCrc.size() - 8] ^= 0x01;
  std::string badSize = kgz;
  badSize[badSize.size() - 4] ^= 0x01;
  const std::vector<GzipCase> cases = {
      {"as written", kgz, true},
      {"not gzip data: read as it is", package, true},
      {"two gzip members", testsupport::GzipBytes(package.substr(0, 10)) + testsupport::GzipBytes(package.substr(10)),
       true},
      {"trailer cut off", kgz.substr(0, kgz.size() - 8), false},
      {"stream cut in the middle", kgz.substr(0, kgz.size() / 2), false},
      {"CRC wrong", badCrc, false},
      {"size in the trailer wrong", badSize, false},
  };
  TempFolder root;
  for (const GzipCase& c : cases) {
    SCOPED_TRACE(c.what);
    const pack::ReadResult read = VerifyReads(root.Path(), "p.kgz", c.kgz);
    EXPECT_EQ(read.ok, c.accepted) << "kespack: " << read.problem;
    EXPECT_EQ(ClientTakes(root.Path(), "p.kgz", c.kgz), c.accepted) << "client";
  }
}

}  // namespace
