// kespack: packages built from folders come back as the same tree through the client's
// unpacker, malformed packages are pinned to their first bad record, and publishing
// changes a patch root in whole steps only.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include "support/package_bytes.h"
#include "support/temp_folder.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

const std::string kKespack = KESPACK_PATH;

ProgramResult Kespack(std::vector<std::string> args) {
  args.insert(args.begin(), kKespack);
  return RunProgram(args);
}

void WriteGz(const fs::path& path, const std::string& raw) {
  gzFile out = gzopen(path.c_str(), "wb");
  ASSERT_TRUE(out);
  if (!raw.empty()) {
    ASSERT_EQ(gzwrite(out, raw.data(), static_cast<unsigned>(raw.size())), static_cast<int>(raw.size()));
  }
  ASSERT_EQ(gzclose(out), Z_OK);
}

// A file record's size field.
std::string U32(uint32_t v) { return testsupport::PackageBytes().Size(v).Bytes(); }

// Every file and folder below base, relative, with the file's bytes ("/" for folders).
std::map<std::string, std::string> Snapshot(const fs::path& base) {
  std::map<std::string, std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    std::string name = e.path().lexically_relative(base).string();
    all[name] = e.is_directory() ? "/" : ReadWhole(e.path());
  }
  return all;
}

void MakeSparse(const fs::path& path, off_t size) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

class KespackTest : public ::testing::Test {
 protected:
  TempFolder temp;
  fs::path dir = temp.Path();
};

}  // namespace

TEST_F(KespackTest, BuildThenExtractGivesTheSameTree) {
  WriteTree(dir / "src", {{"readme.txt", "read me\n"},
                          {"data/empty.bin", ""},
                          {"data/maps/town one.map", PatternBytes(3 << 20, 11)},
                          {"data/maps/b.map", PatternBytes(4097, 12)},
                          {"sound/x.wav", PatternBytes(100, 13)}});
  fs::create_directories(dir / "src/empty folder");
  ProgramResult build = Kespack({"build", (dir / "src").string(), "-o", (dir / "game.kgz").string()});
  ASSERT_EQ(build.status, 0) << build.err;
  EXPECT_EQ(RunProgram({"gzip", "-t", (dir / "game.kgz").string()}).status, 0);

  ProgramResult list = Kespack({"list", (dir / "game.kgz").string()});
  ASSERT_EQ(list.status, 0) << list.err;
  // Each folder comes before what it holds; names in byte order; "\" separators.
  for (const char* earlier_later[][2] = {{"d          0  data\n", "f          0  data\\empty.bin\n"},
                                         {"d          0  data\\maps\n", "f    3145728  data\\maps\\town one.map\n"},
                                         {"f       4097  data\\maps\\b.map\n", "f    3145728  data\\maps\\town one.map\n"},
                                         {"d          0  empty folder\n", "f          8  readme.txt\n"},
                                         {"d          0  sound\n", "f        100  sound\\x.wav\n"}};
       const auto& pair : earlier_later) {
    size_t a = list.out.find(pair[0]), b = list.out.find(pair[1]);
    ASSERT_NE(a, std::string::npos) << pair[0] << " in\n" << list.out;
    ASSERT_NE(b, std::string::npos) << pair[1] << " in\n" << list.out;
    EXPECT_LT(a, b) << pair[0] << " after " << pair[1];
  }
  EXPECT_NE(list.out.find("4 folders, 5 files, 3149933 bytes"), std::string::npos) << list.out;

  ProgramResult verify = Kespack({"verify", (dir / "game.kgz").string()});
  EXPECT_EQ(verify.status, 0) << verify.err;

  ProgramResult extract = Kespack({"extract", (dir / "game.kgz").string(), "-C", (dir / "out").string()});
  ASSERT_EQ(extract.status, 0) << extract.out << extract.err;
  EXPECT_NE(extract.out.find("Writing the data\\maps\\b.map file"), std::string::npos) << extract.out;
  auto expected = Snapshot(dir / "src"), got = Snapshot(dir / "out");
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& [name, bytes] : expected) {
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_TRUE(got[name] == bytes) << name << " differs";
  }
  EXPECT_FALSE(fs::exists(dir / "out/patch.inf"));  // extracting records no patch

  // The same tree always gives the same package.
  ASSERT_EQ(Kespack({"build", (dir / "src").string(), "-o", (dir / "again.kgz").string()}).status, 0);
  EXPECT_TRUE(ReadWhole(dir / "game.kgz") == ReadWhole(dir / "again.kgz"));
}

TEST_F(KespackTest, BuildRefusesWhatTheClientCannotTakeAndWritesNothing) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string said;
  } cases[] = {
      {"device name", {{"ok.txt", "1"}, {"sub/aux.txt", "2"}}, "sub\\aux.txt: the client refuses this name"},
      {"trailing dot", {{"bad.", "1"}}, "bad.: the client refuses this name"},
      {"colon", {{"a:b", "1"}}, "a:b: the client refuses this name"},
      {"name too long", {{std::string(200, 'd') + "/" + std::string(60, 'f'), "1"}}, "name of 261 bytes; at most 254"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "src");
    WriteTree(dir / "src", c.files);
    ProgramResult r = Kespack({"build", (dir / "src").string(), "-o", (dir / "out.kgz").string()});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.kgz"));
  }

  fs::remove_all(dir / "src");
  fs::create_directories(dir / "src");
  MakeSparse(dir / "src/huge.bin", off_t{1} << 31);
  ProgramResult huge = Kespack({"build", (dir / "src").string(), "-o", (dir / "out.kgz").string()});
  EXPECT_NE(huge.status, 0);
  EXPECT_NE(huge.err.find("huge.bin: 2147483648 bytes; a file must stay below 2 GiB"), std::string::npos) << huge.err;
  EXPECT_FALSE(fs::exists(dir / "out.kgz"));

  ProgramResult missing = Kespack({"build", (dir / "nosuch").string(), "-o", (dir / "out.kgz").string()});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("nosuch: no such folder"), std::string::npos) << missing.err;

  WriteTree(dir / "src2", {{"a.txt", "a"}});
  ProgramResult inside = Kespack({"build", (dir / "src2").string(), "-o", (dir / "src2/self.kgz").string()});
  EXPECT_NE(inside.status, 0);
  EXPECT_NE(inside.err.find("lies inside"), std::string::npos) << inside.err;
}

TEST_F(KespackTest, VerifyReportsTheFirstMalformedRecordAndItsOffset) {
  const std::string folderA = std::string("d\x02", 2) + std::string("a\0", 2);  // 4 bytes
  struct Case {
    std::string name;
    std::string raw;
    std::string said;  // empty: sound
  } cases[] = {
      {"shortest", std::string("e\x01\0", 3), ""},
      {"folder and file", folderA + std::string("f\x04", 2) + std::string("a\\b\0", 4) + U32(3) + "xyz" +
                              std::string("e\x01\0", 3), ""},
      {"no end record", folderA, "at offset 4: the package ends without an end record"},
      {"empty", "", "at offset 0: the package ends without an end record"},
      {"unknown code", folderA + std::string("D\x02", 2) + std::string("b\0", 2), "at offset 4: record 2: unknown record code 0x44"},
      {"name length 0", folderA + std::string("e\0", 2), "at offset 4: record 2: name length 0"},
      {"name cut short", folderA + std::string("f\x09", 2) + "abc", "at offset 4: record 2: name cut short (3 of 9"},
      {"name without NUL", std::string("d\x02", 2) + "ab" + std::string("e\x01\0", 3), "at offset 0: record 1: name without its NUL"},
      {"no size", folderA + std::string("f\x02", 2) + std::string("b\0", 2) + "\x01", "at offset 4: record 2: b: file record without its size"},
      {"content cut short", folderA + std::string("f\x02", 2) + std::string("b\0", 2) + U32(10) + "123",
       "at offset 4: record 2: b: content cut short (3 of 10 bytes)"},
      {"hostile name", std::string("d\x03", 2) + std::string("..\0", 3), "at offset 0: record 1: ..: the client refuses"},
      {"cut before name length", folderA + "f", "at offset 4: record 2: cut short before its name length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteGz(dir / "p.kgz", c.raw);
    ProgramResult r = Kespack({"verify", (dir / "p.kgz").string()});
    if (c.said.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
  }

  // Damage to the gzip stream itself: cut short, and a flipped byte.
  WriteTree(dir / "src", {{"big.bin", PatternBytes(200000, 21)}});
  ASSERT_EQ(Kespack({"build", (dir / "src").string(), "-o", (dir / "good.kgz").string()}).status, 0);
  std::string good = ReadWhole(dir / "good.kgz");
  WriteTree(dir, {{"cut.kgz", good.substr(0, good.size() / 2)}});
  ProgramResult cut = Kespack({"verify", (dir / "cut.kgz").string()});
  EXPECT_NE(cut.status, 0);
  EXPECT_NE(cut.err.find("cut short"), std::string::npos) << cut.err;
  std::string flipped = good;
  flipped[good.size() - 6] = static_cast<char>(flipped[good.size() - 6] ^ 0x55);  // inside the CRC
  WriteTree(dir, {{"flipped.kgz", flipped}});
  ProgramResult bad = Kespack({"verify", (dir / "flipped.kgz").string()});
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("corrupt gzip data"), std::string::npos) << bad.err;
}

TEST_F(KespackTest, ExtractFailsOnWhatTheClientsUnpackerRefuses) {
  struct Case {
    std::string name;
    std::string raw;
  } cases[] = {{"unknown code", std::string("X\x02", 2) + std::string("a\0", 2)},
               {"escaping name", std::string("f\x0a", 2) + std::string("..\\evil.t\0", 10) + U32(1) + "x" +
                                     std::string("e\x01\0", 3)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "out");
    WriteGz(dir / "p.kgz", c.raw);
    ProgramResult r = Kespack({"extract", (dir / "p.kgz").string(), "-C", (dir / "out").string()});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("did not unpack cleanly"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "evil.t"));
}

TEST_F(KespackTest, PublishAddsWholePatchesWithTheNextNumber) {
  fs::path root = dir / "root";
  fs::create_directories(root);
  WriteTree(dir, {{"src/data/a.txt", "a"}, {"extra/readme.txt", "plain"}, {"notice.txt", "notice one"},
                  {"notice2.txt", "notice two"}});
  ProgramResult first = Kespack({"publish", root.string(), (dir / "src").string()});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("published patch 1"), std::string::npos) << first.out;
  EXPECT_EQ(RunProgram({"gzip", "-t", (root / "1/patch1.kgz").string()}).status, 0);

  ProgramResult second = Kespack({"publish", root.string(), (dir / "src").string(), "--plain",
                                  (dir / "extra/readme.txt").string(), "--notice", (dir / "notice.txt").string()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(ReadWhole(root / "2/readme.txt"), "plain");
  EXPECT_TRUE(fs::exists(root / "2/patch2.kgz"));
  EXPECT_EQ(ReadWhole(root / "notice.txt"), "notice one");

  // Numbers follow the highest patch folder; other folders do not count.
  fs::create_directories(root / "17");
  fs::create_directories(root / "0099");
  fs::create_directories(root / "archive");
  ProgramResult third = Kespack({"publish", root.string(), "--plain", (dir / "extra/readme.txt").string(), "--notice",
                                 (dir / "notice2.txt").string()});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(ReadWhole(root / "18/readme.txt"), "plain");
  EXPECT_EQ(ReadWhole(root / "notice.txt"), "notice two");

  ProgramResult noticeOnly = Kespack({"publish", root.string(), "--notice", (dir / "notice.txt").string()});
  ASSERT_EQ(noticeOnly.status, 0) << noticeOnly.err;
  EXPECT_FALSE(fs::exists(root / "19"));
  EXPECT_EQ(ReadWhole(root / "notice.txt"), "notice one");

  for (const auto& e : fs::directory_iterator(root))
    EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

TEST_F(KespackTest, PublishRefusalsLeaveTheRootAsItWas) {
  fs::path root = dir / "root";
  WriteTree(root, {{"1/old.txt", "old"}, {"notice.txt", "kept"}});
  WriteTree(dir, {{"src/a.txt", "a"}, {"clash/patch2/x.txt", "x"}, {"long.txt", std::string(10236, 'n')},
                  {"aux.txt", "device"}, {"bad.kgz", "not a package"}});
  fs::create_directories(dir / "empty");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {"missing root", {"publish", (dir / "nosuch").string(), (dir / "src").string()}, "nosuch: no such folder"},
      {"missing source", {"publish", root.string(), (dir / "nosrc").string()}, "nosrc: no such folder"},
      {"empty source", {"publish", root.string(), (dir / "empty").string()}, "is empty"},
      {"nothing", {"publish", root.string()}, "nothing to publish"},
      {"notice too long", {"publish", root.string(), (dir / "src").string(), "--notice", (dir / "long.txt").string()},
       "has 10236 bytes; at most 10235"},
      {"refused plain name", {"publish", root.string(), "--plain", (dir / "aux.txt").string()},
       "the client refuses this name"},
      {"unsound plain package", {"publish", root.string(), "--plain", (dir / "bad.kgz").string()},
       "not a sound package"},
      {"package meets its own expansion", {"publish", root.string(), (dir / "clash").string()},
       "would be expanded as patch2"},
      {"name the client keeps", {"publish", root.string(), (dir / "src").string(), "--name", "data.v2.kgz"},
       "expands only names"},
  };
  auto before = Snapshot(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = Kespack(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(root), before);
  }
}

TEST(KespackProgram, HelpForEveryCommand) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"build", "--help"}, {"list", "--help"}, {"verify", "--help"},
        {"extract", "--help"}, {"publish", "--help"}}) {
    ProgramResult r = Kespack(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
  }
  EXPECT_NE(Kespack({}).status, 0);
}
