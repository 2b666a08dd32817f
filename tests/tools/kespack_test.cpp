// kespack: packages built from folders come back as the same tree through the client's
// unpacker, Korean names and notices reach the package in code page 949, malformed
// packages are pinned to their first bad record, hostile names never reach the terminal
// raw, and publishing changes a patch root in whole steps only. This file is compiled
// with UTF-8 literals: the operator's side of every name.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "package.h"
#include "support/package_bytes.h"
#include "support/temp_folder.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

const std::string kKespack = KESPACK_PATH;

// Runs kespack in a UTF-8 locale, as an operator on Linux would.
ProgramResult Kespack(std::vector<std::string> args) {
  args.insert(args.begin(), {"env", "LC_ALL=C.UTF-8", kKespack});
  return RunProgram(args);
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Code page 949 bytes from hex digits.
std::string Cp949(const char* hex) {
  std::string bytes;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  return bytes;
}

// Checks a JSON text with Python's parser and the assertions of a short script that sees
// it as d; the script prints nothing when all hold.
void ExpectJson(const fs::path& where, const std::string& text, const std::string& checks) {
  WriteTree(where, {{"out.json", text}});
  ProgramResult r = RunProgram({"/usr/bin/python3", "-c",
                                "import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\n" + checks,
                                (where / "out.json").string()});
  EXPECT_EQ(r.status, 0) << text << "\n" << r.err;
}

// The records of a package as list prints them, without the summary line.
std::vector<std::string> Records(const fs::path& package) {
  ProgramResult r = Kespack({"list", package.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(r.out.substr(start, end - start));
  if (!lines.empty()) lines.pop_back();
  return lines;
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
                                         {"f       4097  data\\maps\\b.map\n",
                                          "f    3145728  data\\maps\\town one.map\n"},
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
      {"character code page 949 lacks",
       {{"데이터/눈☃.txt", "1"}},
       "데이터/눈☃.txt: the character '☃' (U+2603) cannot be written in code page 949"},
      {"name not in the locale's encoding", {{"a\xff.txt", "1"}}, "a\\xff.txt: the byte \\xff, not valid UTF-8"},
      // Two bytes in code page 949 each: 127 characters make 254 bytes, 128 too many.
      {"backslash in a name", {{"sub/a\\b.txt", "1"}}, "sub/a\\b.txt: a \\ in a name, which the client reads"},
      {"Korean name too long", {{Repeat("맵", 60) + "/" + Repeat("맵", 68), "1"}}, "name of 257 bytes; at most 254"},
      {"names that differ only in case",
       {{"Maps/a.dat", "1"}, {"maps/b.dat", "2"}},
       "maps and Maps differ only in case"},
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
      {"folder and file",
       folderA + std::string("f\x04", 2) + std::string("a\\b\0", 4) + U32(3) + "xyz" + std::string("e\x01\0", 3), ""},
      {"no end record", folderA, "at offset 4: the package ends without an end record"},
      {"empty", "", "at offset 0: the package ends without an end record"},
      {"unknown code", folderA + std::string("D\x02", 2) + std::string("b\0", 2),
       "at offset 4: record 2: unknown record code 0x44"},
      {"name length 0", folderA + std::string("e\0", 2), "at offset 4: record 2: name length 0"},
      {"name cut short", folderA + std::string("f\x09", 2) + "abc", "at offset 4: record 2: name cut short (3 of 9"},
      {"name without NUL", std::string("d\x02", 2) + "ab" + std::string("e\x01\0", 3),
       "at offset 0: record 1: name without its NUL"},
      {"end record name without NUL", folderA + std::string("e\x01", 2) + "x", ""},
      {"file named as a folder before",
       folderA + std::string("f\x02", 2) + std::string("a\0", 2) + U32(1) + "x" + std::string("e\x01\0", 3),
       "at offset 4: record 2: a: a folder of this name comes earlier in the package"},
      {"no size", folderA + std::string("f\x02", 2) + std::string("b\0", 2) + "\x01",
       "at offset 4: record 2: b: file record without its size"},
      {"content cut short", folderA + std::string("f\x02", 2) + std::string("b\0", 2) + U32(10) + "123",
       "at offset 4: record 2: b: content cut short (3 of 10 bytes)"},
      {"hostile name", std::string("d\x03", 2) + std::string("..\0", 3),
       "at offset 0: record 1: ..: the client refuses"},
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
               {"escaping name",
                std::string("f\x0a", 2) + std::string("..\\evil.t\0", 10) + U32(1) + "x" + std::string("e\x01\0", 3)}};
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
  WriteTree(dir, {{"src/data/a.txt", "a"},
                  {"extra/readme.txt", "plain"},
                  {"notice.txt", "notice one"},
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
                                 (dir / "notice2.txt").string(), "--unrecorded"});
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
  WriteTree(dir, {{"src/a.txt", "a"},
                  {"clash/patch2/x.txt", "x"},
                  {"long.txt", std::string(10236, 'n')},
                  {"aux.txt", "device"},
                  {"bad.kgz", "not a package"},
                  {"a\\b.txt", "b"}});
  fs::create_directories(dir / "empty");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {"missing root", {"publish", (dir / "nosuch").string(), (dir / "src").string()}, "nosuch: no such folder"},
      {"missing source", {"publish", root.string(), (dir / "nosrc").string()}, "nosrc: no such folder"},
      {"empty source", {"publish", root.string(), (dir / "empty").string()}, "is empty"},
      {"nothing", {"publish", root.string()}, "nothing to publish"},
      {"notice too long",
       {"publish", root.string(), (dir / "src").string(), "--notice", (dir / "long.txt").string()},
       "has 10236 bytes; at most 10235"},
      {"refused plain name",
       {"publish", root.string(), "--plain", (dir / "aux.txt").string(), "--unrecorded"},
       "the client refuses this name"},
      {"backslash in a plain name",
       {"publish", root.string(), (dir / "src").string(), "--plain", (dir / "a\\b.txt").string()},
       "a\\b.txt: a \\ in its name"},
      {"plain files only, never recorded",
       {"publish", root.string(), "--plain", (dir / "src/a.txt").string()},
       "never recorded by the client"},
      {"plain file that is a FIFO",
       {"publish", root.string(), (dir / "src").string(), "--plain", (dir / "fifo").string()},
       "fifo: a FIFO"},
      {"since without a source",
       {"publish", root.string(), "--notice", (dir / "src/a.txt").string(), "--since", (dir / "src").string()},
       "give SRC_DIR"},
      {"nothing changed since",
       {"publish", root.string(), (dir / "src").string(), "--since", (dir / "src").string()},
       "is new or changed since"},
      {"unsound plain package",
       {"publish", root.string(), "--plain", (dir / "bad.kgz").string()},
       "not a sound package"},
      {"package meets its own expansion",
       {"publish", root.string(), (dir / "clash").string()},
       "would be expanded as patch2"},
      {"name the client keeps",
       {"publish", root.string(), (dir / "src").string(), "--name", "data.v2.kgz"},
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

  // Another publish holds the root: refused, not raced for the same patch number.
  int held = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ProgramResult busy = Kespack({"publish", root.string(), (dir / "src").string()});
  ::close(held);
  EXPECT_NE(busy.status, 0);
  EXPECT_NE(busy.err.find("another kespack publish is changing it"), std::string::npos) << busy.err;
  EXPECT_EQ(Snapshot(root), before);
}

TEST(KespackProgram, HelpForEveryCommand) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"},
                                        {"build", "--help"},
                                        {"list", "--help"},
                                        {"verify", "--help"},
                                        {"extract", "--help"},
                                        {"publish", "--help"},
                                        {"status", "--help"}}) {
    ProgramResult r = Kespack(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << r.out;
  }
  EXPECT_NE(Kespack({}).status, 0);
  ProgramResult version = Kespack({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("kespack 1.", 0), 0u) << version.out;
}

TEST_F(KespackTest, KoreanNamesGoIntoPackagesAsCodePage949AndComeOutInTheLocale) {
  WriteTree(dir / "src", {{"데이터/맵 하나.dat", PatternBytes(5000, 31)},
                          {"데이터/빈 파일.bin", ""},
                          {"똠방각하.txt", "only in the extended code page"},
                          {"readme.txt", "r"}});
  fs::create_directories(dir / "src/데이터/빈 폴더");
  ProgramResult build = Kespack({"build", (dir / "src").string(), "-o", (dir / "k.kgz").string()});
  ASSERT_EQ(build.status, 0) << build.err;

  std::vector<std::string> records = Records(dir / "k.kgz");
  // Byte order of the code page 949 names: 'r' (0x72), then 0x8C63, then 0xB5A5.
  EXPECT_EQ(records, (std::vector<std::string>{"f          1  readme.txt", "f         30  똠방각하.txt",
                                               "d          0  데이터", "f       5000  데이터\\맵 하나.dat",
                                               "f          0  데이터\\빈 파일.bin", "d          0  데이터\\빈 폴더"}));
  // The bytes on the wire are code page 949.
  ProgramResult json = Kespack({"list", "--json", (dir / "k.kgz").string()});
  ASSERT_EQ(json.status, 0) << json.err;
  ExpectJson(dir, json.out,
             "r=d['records']\n"
             "assert [x['name'] for x in r][2:4]==['데이터','데이터\\\\맵 하나.dat'], r\n"
             "assert r[1]['name_hex']=='8c63b9e6b0a2c7cf2e747874', r[1]\n"
             "assert r[2]['name_hex']=='b5a5c0ccc5cd' and r[3]['type']=='file' and r[3]['size']==5000\n"
             "assert d['ok'] and d['files']==4 and d['folders']==2\n");

  ProgramResult extract = Kespack({"extract", (dir / "k.kgz").string(), "-C", (dir / "out").string()});
  ASSERT_EQ(extract.status, 0) << extract.out << extract.err;
  EXPECT_NE(extract.out.find("데이터\\맵 하나.dat"), std::string::npos) << extract.out;
  EXPECT_EQ(Snapshot(dir / "out"), Snapshot(dir / "src"));

  // The same tree named in code page 949 on disk, packed with --names-as-is, is the same
  // package byte for byte.
  WriteTree(dir / "cp949",
            {{Cp949("b5a5c0ccc5cd") + "/" + Cp949("b8ca") + " " + Cp949("c7cfb3aa") + ".dat", PatternBytes(5000, 31)},
             {Cp949("b5a5c0ccc5cd") + "/" + Cp949("baf3") + " " + Cp949("c6c4c0cf") + ".bin", ""},
             {Cp949("8c63b9e6b0a2c7cf") + ".txt", "only in the extended code page"},
             {"readme.txt", "r"}});
  fs::create_directories(dir / "cp949" / (Cp949("b5a5c0ccc5cd") + "/" + Cp949("baf3") + " " + Cp949("c6fab4f5")));
  ProgramResult asIs =
      Kespack({"build", "--names-as-is", (dir / "cp949").string(), "-o", (dir / "as-is.kgz").string()});
  ASSERT_EQ(asIs.status, 0) << asIs.err;
  EXPECT_TRUE(ReadWhole(dir / "as-is.kgz") == ReadWhole(dir / "k.kgz"));
}

TEST_F(KespackTest, SourceTreesHoldOnlyFoldersRegularFilesAndLinksThatStayInside) {
  WriteTree(dir, {{"secret.txt", "credentials"}});
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> add;
    bool follow;
    std::string said;  // empty: packed
  } cases[] = {
      {"link out of the tree", [&](const fs::path& s) { fs::create_symlink(dir / "secret.txt", s / "creds"); }, false,
       "creds: a symbolic link (to "},
      {"link out, followed", [&](const fs::path& s) { fs::create_symlink("../secret.txt", s / "creds"); }, true,
       "creds: a symbolic link to ../secret.txt, outside the source tree"},
      {"link to a folder above", [](const fs::path& s) { fs::create_directory_symlink("..", s / "sub/up"); }, true,
       "sub/up: a link to a folder that holds it"},
      {"broken link", [](const fs::path& s) { fs::create_symlink("nothing", s / "dangling"); }, true,
       "dangling: a symbolic link to nothing, which cannot be followed"},
      {"FIFO", [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "pipe").c_str(), 0644), 0); }, false,
       "pipe: a FIFO; only folders and regular files"},
      {"socket",
       [](const fs::path& s) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::string path = (s / "sock").string();
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::copy(path.begin(), path.end(), address.sun_path);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       false, "sock: a socket"},
      {"link inside, followed", [](const fs::path& s) { fs::create_symlink("sub/a.txt", s / "alias.txt"); }, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "src");
    WriteTree(dir / "src", {{"sub/a.txt", "inside"}});
    c.add(dir / "src");
    std::vector<std::string> args = {"build", (dir / "src").string(), "-o", (dir / "out.kgz").string()};
    if (c.follow) args.push_back("--follow-links");
    ProgramResult r = Kespack(args);
    if (c.said.empty()) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Records(dir / "out.kgz"),
                (std::vector<std::string>{"f          6  alias.txt", "d          0  sub", "f          6  sub\\a.txt"}));
      continue;
    }
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.kgz"));
  }
}

TEST_F(KespackTest, AFileSwappedAfterListingIsRefusedWithoutWaitingOnIt) {
  for (const char* swap : {"fifo", "link"}) {
    SCOPED_TRACE(swap);
    fs::remove_all(dir / "src");
    WriteTree(dir / "src", {{"a.bin", "abc"}});
    WriteTree(dir, {{"elsewhere.bin", "abc"}});
    std::vector<pack::Entry> entries;
    std::vector<std::string> errors;
    ASSERT_TRUE(pack::CollectTree(dir / "src", entries, errors));
    fs::remove(dir / "src/a.bin");
    if (std::string(swap) == "fifo") {
      ASSERT_EQ(::mkfifo((dir / "src/a.bin").c_str(), 0644), 0);  // nobody ever writes to it
    } else {
      fs::create_symlink(dir / "elsewhere.bin", dir / "src/a.bin");
    }
    std::string error;
    EXPECT_FALSE(pack::WritePackage(entries, dir / "out.kgz", 6, error));
    EXPECT_NE(error.find(std::string("a.bin: a ") + (std::string(swap) == "fifo" ? "FIFO" : "symbolic link")),
              std::string::npos)
        << error;
    EXPECT_FALSE(fs::exists(dir / "out.kgz"));
  }
}

TEST_F(KespackTest, HostileNamesReachTheTerminalEscaped) {
  // A title change, a screen clear and a fake verdict, in a folder name and a file name.
  const std::string hostile = "\x1b]0;owned\x07\x1b[2Jverify: ok\r";
  std::string raw = "d" + std::string(1, static_cast<char>(hostile.size() + 1)) + hostile + std::string(1, '\0') +
                    std::string("e\x01\0", 3);
  WriteGz(dir / "p.kgz", raw);
  fs::path root = dir / "root";
  WriteTree(root, {{"1/" + hostile + ".txt", "x"}});
  for (std::vector<std::string> args : {std::vector<std::string>{"list", (dir / "p.kgz").string()},
                                        {"list", "--json", (dir / "p.kgz").string()},
                                        {"verify", (dir / "p.kgz").string()},
                                        {"extract", (dir / "p.kgz").string(), "-C", (dir / "out").string()},
                                        {"status", root.string()},
                                        {"build", (dir / "root").string(), "-o", (dir / "x.kgz").string()},
                                        {"publish", (dir / "nosuch" / hostile).string(), "--notice", "n"},
                                        {"list", (dir / "p.kgz").string(), hostile}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    ProgramResult r = Kespack(args);
    std::string all = r.out + r.err;
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
    EXPECT_EQ(all.find('\x07'), std::string::npos) << all;
    EXPECT_EQ(all.find('\r'), std::string::npos) << all;
    EXPECT_NE(all.find("\\x1b]0;owned\\x07\\x1b[2Jverify: ok\\x0d"), std::string::npos) << all;
  }
}

TEST_F(KespackTest, NoticesArePublishedAsCodePage949WithCrLfLineEnds) {
  fs::path root = dir / "root";
  fs::create_directories(root);
  const std::string expected =
      Cp949("c1a1b0cb20bec8b3bb") + "\r\n" + Cp949("3130bdc3bacec5cd") + "\r\n" + Cp949("b3a1");
  for (const char* bom : {"", "\xEF\xBB\xBF"}) {
    WriteTree(dir, {{"notice.txt", std::string(bom) + "점검 안내\n10시부터\r\n끝"}});
    ProgramResult r = Kespack({"publish", root.string(), "--notice", (dir / "notice.txt").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(ReadWhole(root / "notice.txt") == expected) << bom;
  }
  WriteTree(dir, {{"cp949.txt", Cp949("b3a1") + "\n"}});
  ASSERT_EQ(Kespack({"publish", root.string(), "--notice", (dir / "cp949.txt").string(), "--notice-as-is"}).status, 0);
  EXPECT_TRUE(ReadWhole(root / "notice.txt") == Cp949("b3a1") + "\n");

  struct Case {
    std::string text, said;
  } cases[] = {
      {"first\n두 번째 ☃ 줄\n", "line 2, column 6: the character '☃' (U+2603) cannot be written in code page 949"},
      {Cp949("b3a1") + "\n", "line 1, column 1: not UTF-8 (the byte \\xb3)"},
      {"안내\n\n끝 \xe3\x81", "line 3, column 3: not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    WriteTree(dir, {{"bad.txt", c.text}});
    auto before = Snapshot(root);
    ProgramResult r = Kespack({"publish", root.string(), "--notice", (dir / "bad.txt").string()});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("the notice " + (dir / "bad.txt").string() + ": " + c.said), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(root), before);
  }
}

TEST_F(KespackTest, PublishSetsModesAndClearsWhatAnInterruptedPublishLeft) {
  fs::path root = dir / "root";
  WriteTree(root, {{".publish-4-0123456789abcdef/4/patch4.kgz", "half"}, {".notice-0123.tmp", "half"}});
  WriteTree(dir, {{"src/data/a.txt", "a"}, {"공지 파일.txt", "plain"}, {"notice.txt", "n"}});
  ProgramResult status = Kespack({"status", root.string()});
  EXPECT_NE(status.out.find("staging: .publish-4-0123456789abcdef"), std::string::npos) << status.out;

  ProgramResult r = RunProgram({"sh", "-c", "umask 077 && exec env LC_ALL=C.UTF-8 \"$0\" \"$@\"", kKespack, "publish",
                                root.string(), (dir / "src").string(), "--plain", (dir / "공지 파일.txt").string(),
                                "--notice", (dir / "notice.txt").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("removed " + (root / ".publish-4-0123456789abcdef").string() + ", left by an interrupted"),
            std::string::npos)
      << r.out;
  std::map<std::string, fs::perms> modes;
  for (const auto& e : fs::recursive_directory_iterator(root))
    modes[e.path().lexically_relative(root).string()] = e.status().permissions();
  // The plain file's name on disk is its code page 949 spelling: the server sends it as it is.
  std::string plain = "1/" + Cp949("b0f8c1f620c6c4c0cf") + ".txt";
  EXPECT_EQ(modes, (std::map<std::string, fs::perms>{{"1", fs::perms(0755)},
                                                     {"1/patch1.kgz", fs::perms(0644)},
                                                     {plain, fs::perms(0644)},
                                                     {"notice.txt", fs::perms(0644)}}));
}

TEST_F(KespackTest, PublishSinceAnOlderTreePacksOnlyWhatIsNewOrChanged) {
  fs::path root = dir / "root";
  fs::create_directories(root);
  std::string same = PatternBytes(70000, 41);
  WriteTree(dir / "v1", {{"data/same.bin", same},
                         {"data/changed.txt", "old"},
                         {"gone/old.txt", "x"},
                         {"keep.txt", "k"},
                         {"deleted.txt", "d"}});
  WriteTree(dir / "v2", {{"data/same.bin", same},
                         {"data/changed.txt", "new!"},
                         {"data/new/added.bin", "+"},
                         {"keep.txt", "k"},
                         {"맵/새.txt", "n"}});
  fs::create_directories(dir / "v2/empty new");
  ASSERT_EQ(Kespack({"publish", root.string(), (dir / "v1").string()}).status, 0);

  auto before = Snapshot(root);
  ProgramResult dry =
      Kespack({"publish", root.string(), (dir / "v2").string(), "--since", (dir / "v1").string(), "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(Snapshot(root), before);
  EXPECT_NE(dry.out.find("would publish patch 2"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("dry run: nothing was changed"), std::string::npos) << dry.out;

  ProgramResult delta = Kespack({"publish", root.string(), (dir / "v2").string(), "--since", (dir / "v1").string()});
  ASSERT_EQ(delta.status, 0) << delta.err;
  for (const char* line : {"  changed    data/changed.txt (4 bytes)\n", "  new        data/new/added.bin (1 bytes)\n",
                           "  new folder data/new\n", "  new folder empty new\n", "  new        맵/새.txt (1 bytes)\n",
                           "  2 files unchanged since "})
    EXPECT_NE(delta.out.find(line), std::string::npos) << line << " in\n" << delta.out;
  for (const char* removed :
       {"  removed    deleted.txt\n", "  removed    gone/old.txt\n", "  removed    gone (folder, once empty)\n"})
    EXPECT_NE(delta.out.find(removed), std::string::npos) << removed << " in\n" << delta.out;
  // Files first, then folders deepest first: the client deletes a folder once it is empty.
  EXPECT_EQ(ReadWhole(root / "2/!removed"), "kespatch removed 1\nf deleted.txt\nf gone\\old.txt\nd gone\n");
  EXPECT_EQ(Records(root / "2/patch2.kgz"),
            (std::vector<std::string>{"d          0  data", "f          4  data\\changed.txt",
                                      "d          0  data\\new", "f          1  data\\new\\added.bin",
                                      "d          0  empty new", "d          0  맵", "f          1  맵\\새.txt"}));
}

TEST_F(KespackTest, PublishSinceWithKeepRemovedOnlyWarnsAboutWhatPlayersKeep) {
  fs::path root = dir / "root";
  fs::create_directories(root);
  WriteTree(dir / "v1", {{"gone/old.txt", "x"}, {"deleted.txt", "d"}, {"keep.txt", "k"}});
  WriteTree(dir / "v2", {{"keep.txt", "changed"}});
  ProgramResult r =
      Kespack({"publish", root.string(), (dir / "v2").string(), "--since", (dir / "v1").string(), "--keep-removed"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* warned : {"warning: deleted.txt is in", "warning: gone (a folder and all it holds) is in"})
    EXPECT_NE(r.err.find(warned), std::string::npos) << warned << " in\n" << r.err;
  EXPECT_EQ(r.err.find("old.txt"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root / "1/!removed"));
}

TEST_F(KespackTest, StatusShowsTheRootAsTheServerLoadsIt) {
  fs::path root = dir / "root";
  fs::create_directories(root);
  WriteTree(dir, {{"src/a.txt", "abc"}, {"notice.txt", "점검 안내\n"}});
  ASSERT_EQ(
      Kespack({"publish", root.string(), (dir / "src").string(), "--notice", (dir / "notice.txt").string()}).status, 0);
  uint64_t packageSize = fs::file_size(root / "1/patch1.kgz");
  ProgramResult clean = Kespack({"status", root.string()});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find("patch 1: 1 file, " + std::to_string(packageSize) + " bytes"), std::string::npos)
      << clean.out;
  EXPECT_NE(clean.out.find("  | 점검 안내\n"), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find("0 problems"), std::string::npos) << clean.out;

  WriteTree(root, {{"2/aux.txt", "refused"}, {"2/fine.txt", "12345"}});
  fs::create_directories(root / "007");
  ProgramResult troubled = Kespack({"status", root.string()});
  EXPECT_EQ(troubled.status, 1);
  EXPECT_NE(troubled.out.find("patch 2: 1 file, 5 bytes"), std::string::npos) << troubled.out;
  // The loader's own texts; each problem on a line of its own, after the files.
  size_t problems = troubled.out.find("\nproblem: ");
  ASSERT_NE(problems, std::string::npos) << troubled.out;
  for (const char* named : {"aux.txt", "007"})
    EXPECT_NE(troubled.out.find(named, problems), std::string::npos) << named << " in\n" << troubled.out;

  ProgramResult json = Kespack({"status", "--json", root.string()});
  EXPECT_EQ(json.status, 1);
  ExpectJson(dir, json.out,
             "assert [p['number'] for p in d['patches']]==[1,2] and d['newest']==2, d\n"
             "assert d['patches'][0]['files'][0]['name']=='patch1.kgz'\n"
             "assert d['patches'][1]['files']==[{'name':'fine.txt','name_hex':'66696e652e747874','size':5}]\n"
             "assert d['patches'][1]['bytes']==5\n"
             "assert d['notice']['text']=='점검 안내\\r\\n' and d['notice']['bytes']==11, d['notice']\n"
             "assert any('aux.txt' in p for p in d['problems']) and any('007' in p for p in d['problems'])\n");
}
