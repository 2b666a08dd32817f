// kespatch-server: its packets, how it reads a patch root, and the exchange as scripted
// clients (well-behaved and not) see it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "protocol/cp949.h"
#include "root/catalogue.h"
#include "root/printable.h"
#include "protocol/server_packets.h"
#include "publish.h"
#include "support/temp_folder.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

// Each int is cut to its low eight bits, so one list can mix opcodes, numbers such as 0xff and
// characters, and the result compares directly with what the packet builders return.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

// A plain substring search, true as soon as one line matches. It says nothing about the order or
// the number of matching lines; tests that need a count pass it to WaitForLog.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Each line keeps a newline at its end, so a search text that ends in "\n" can tell a line that
// stops there from one that goes on.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

}  // namespace

// The second and third bytes are the length of the whole packet, low byte first. For "a.txt" that
// is 1 opcode byte + 2 length bytes + 4 + 4 + 5 name bytes + 1 NUL = 17. The two numbers are
// little-endian as well, so 0x01020304 goes out as 4, 3, 2, 1.
TEST(ServerPackets, LayOutTheBytesTheClientFrames) {
  EXPECT_EQ(protocol::BuildFileHeader(0x01020304, 7, "a.txt"),
            Bytes({5, 17, 0, 4, 3, 2, 1, 7, 0, 0, 0, 'a', '.', 't', 'x', 't', 0}));
  // A negative number is written as its two's complement bytes, four times 0xff for -1. The length
  // is 11 fixed bytes + "x" + NUL = 13.
  EXPECT_EQ(protocol::BuildFileHeader(0, -1, "x"), Bytes({5, 13, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'x', 0}));
  EXPECT_EQ(protocol::BuildNotice("A"), Bytes({0x12, 5, 0, 0x41, 0}));
  // An empty text still makes a valid packet: opcode, two length bytes and the NUL, four bytes in
  // all.
  EXPECT_EQ(protocol::BuildNotice(""), Bytes({0x12, 4, 0, 0}));
  EXPECT_EQ(protocol::BuildFileEnd()[0], OP_FILE_END);
  EXPECT_EQ(protocol::BuildPatchDone()[0], OP_PATCH_DONE);
}

// A builder refuses by returning an empty vector instead of a shortened packet, so a caller has to
// check for that before it sends.
TEST(ServerPackets, RefuseWhatTheClientCannotHold) {
  // 255 name bytes and the NUL fill the client's name field exactly; one more cannot.
  EXPECT_EQ(protocol::BuildFileHeader(1, 1, std::string(255, 'n')).size(), 11u + 256u);
  EXPECT_TRUE(protocol::BuildFileHeader(1, 1, std::string(256, 'n')).empty());
  EXPECT_TRUE(protocol::BuildFileHeader(1, 1, "").empty());
  // The explicit length of 3 puts the NUL inside the string; without it the constructor would stop
  // at "a" and the test would pass a valid name. A NUL inside a name would end it early for a
  // reader that takes the name up to its first NUL.
  EXPECT_TRUE(protocol::BuildFileHeader(1, 1, std::string("a\0b", 3)).empty());
  // The longest notice makes a packet of 10,239 bytes: the ring of 10,240 keeps one free.
  std::vector<uint8_t> longest = protocol::BuildNotice(std::string(protocol::kMaxNoticeText, 'x'));
  // The text is framed by three bytes in front and the NUL behind, so 10,239 leaves 10,235 for
  // kMaxNoticeText. ASSERT stops here on a wrong size, because the next check reads the length
  // field from this buffer.
  ASSERT_EQ(longest.size(), 10239u);
  EXPECT_EQ(protocol::ReadDeclaredLength(longest.data()), 10239);
  EXPECT_TRUE(protocol::BuildNotice(std::string(protocol::kMaxNoticeText + 1, 'x')).empty());
}

// ParseHello gets a pointer without a length, so its caller must already hold a whole hello. The
// reported number comes back through the second argument, and negative numbers pass unchanged:
// judging them is left to the catalogue lookup.
TEST(ServerPackets, ParseHelloChecksOpcodeAndProtocolId) {
  auto hello = protocol::BuildHello(37);
  int32_t reported = 0;
  EXPECT_EQ(protocol::ParseHello(hello.data(), reported), protocol::HelloCheck::Ok);
  EXPECT_EQ(reported, 37);
  hello = protocol::BuildHello(-3);
  EXPECT_EQ(protocol::ParseHello(hello.data(), reported), protocol::HelloCheck::Ok);
  EXPECT_EQ(reported, -3);
  auto wrongId = protocol::BuildHello(1);
  // The last character of the id pat01 becomes a 2. One changed digit is enough for a refusal, so
  // the whole id is compared and not just its start.
  wrongId[5] = '2';
  EXPECT_EQ(protocol::ParseHello(wrongId.data(), reported), protocol::HelloCheck::WrongProtocolId);
  auto noNul = protocol::BuildHello(1);
  // This byte is the NUL behind the id. The five characters before it are still right, so a
  // comparison that left out the terminator would accept this hello.
  noNul[6] = 'x';
  EXPECT_EQ(protocol::ParseHello(noNul.data(), reported), protocol::HelloCheck::WrongProtocolId);
  auto wrongOpcode = protocol::BuildHello(1);
  // The id stays correct here, so the opcode is the sole reason left for the refusal.
  wrongOpcode[0] = OP_RESUME;
  EXPECT_EQ(protocol::ParseHello(wrongOpcode.data(), reported), protocol::HelloCheck::WrongOpcode);
}

// Each number has exactly one accepted spelling, without sign or leading zeros, so two folders
// such as 7 and 007 cannot claim the same patch. The range is 1 to 2147483647; the next number up
// and the eleven-digit one must be refused, not wrapped into a valid number.
TEST(Catalogue, PatchFolderNamesAreCanonicalDecimals) {
  struct Case {
    const char* name;
    std::optional<int32_t> number;
  } cases[] = {{"1", 1},
               {"42", 42},
               {"2147483647", INT32_MAX},
               {"0", std::nullopt},
               {"007", std::nullopt},
               {"2147483648", std::nullopt},
               {"-1", std::nullopt},
               {"1a", std::nullopt},
               {"", std::nullopt},
               {"+3", std::nullopt},
               {"99999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(patchroot::PatchNumberOfFolder(c.name), c.number) << c.name;
}

TEST(Catalogue, OrdersPatchesByNumberAndFilesByNameBytes) {
  TempFolder temp;
  // The names are chosen so that a wrong order shows. Compared as text, "10" would come before
  // "2"; ignoring case, B.txt and b.txt would tie; and "sub.txt" comes before "sub\x.bin" because
  // '.' (0x2E) is below the backslash (0x5C).
  WriteTree(temp.Path(), {{"10/z.txt", "z"},
                          {"2/b.txt", "b"},
                          {"2/B.txt", "B"},
                          {"2/sub/x.bin", "x"},
                          {"2/sub.txt", "s"},
                          {"1/a.kgz", "a"},
                          {"notes/ignored.txt", "-"},
                          {"notice.txt", "hello"}});
  std::string error;
  auto c = patchroot::LoadCatalogue(temp.Path(), error);
  ASSERT_TRUE(c) << error;
  std::vector<std::string> order;
  for (const auto& f : c->files) order.push_back(std::to_string(f.patch) + ":" + f.name);
  // Names in a catalogue carry the backslash as separator, as they go to the client, while the
  // tree on disk uses the slash.
  EXPECT_EQ(order,
            (std::vector<std::string>{"1:a.kgz", "2:B.txt", "2:b.txt", "2:sub.txt", "2:sub\\x.bin", "10:z.txt"}));
  EXPECT_EQ(c->patches, (std::vector<int32_t>{1, 2, 10}));
  EXPECT_EQ(c->notice, "hello");
  // A folder that is no patch number is reported; the file in a sub-folder is served, with a warning.
  ASSERT_EQ(c->problems.size(), 1u) << Joined(c->problems);
  EXPECT_NE(c->problems[0].find("folder notes: not a patch number"), std::string::npos) << c->problems[0];
  ASSERT_EQ(c->warnings.size(), 1u) << Joined(c->warnings);
  EXPECT_NE(c->warnings[0].find("patch 2: 1 file served from its sub-folder sub:"), std::string::npos)
      << c->warnings[0];
  // FirstAfter returns an index into files: the first file whose patch is greater than the
  // reported number. Index 0 is patch 1, 1 to 4 are patch 2 and 5 is patch 10. So 5, which is no
  // patch here, gives 5, and 10 gives 6, the size of the list, which means nothing to send.
  EXPECT_EQ(c->FirstAfter(-7), 0u);
  EXPECT_EQ(c->FirstAfter(0), 0u);
  EXPECT_EQ(c->FirstAfter(1), 1u);
  EXPECT_EQ(c->FirstAfter(5), 5u);
  EXPECT_EQ(c->FirstAfter(10), 6u);
}

TEST(Catalogue, ReportsAndSkipsWhatItCannotServe) {
  TempFolder temp;
  // 200 + 1 + 60 bytes make 261, above the 255 a file header can carry. Each part alone is short
  // enough for the file system, so the file can be created although its full name cannot be sent.
  std::string deep = std::string(200, 'd') + "/" + std::string(60, 'f');  // 261 bytes as a name
  WriteTree(temp.Path(), {{"1/ok.txt", "ok"},
                          {"1/CON", "device"},
                          {"1/trailing.", "dot"},
                          {"1/" + deep, "long"},
                          {"0/zero.txt", "never asked for"},
                          {"007/x.txt", "ambiguous"},
                          {"notice.txt", std::string(protocol::kMaxNoticeText + 1, 'n')}});
  // Sparse files: the limit is 2 GiB, one byte below still goes.
  for (auto [name, size] :
       {std::pair{"1/huge.bin", int64_t{1} << 31}, std::pair{"1/edge.bin", (int64_t{1} << 31) - 1}}) {
    // ftruncate sets the size without writing data, so two files of about 2 GiB take hardly any
    // disk space. The cast to int64_t before the shift matters: 1 << 31 does not fit in a 32-bit
    // int.
    int fd = ::open((temp.Path() / name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  std::string error;
  auto c = patchroot::LoadCatalogue(temp.Path(), error);
  // Entries that cannot be served do not make the load fail. The catalogue comes back with the
  // rest, and each refused entry leaves a line in problems.
  ASSERT_TRUE(c) << error;
  std::vector<std::string> served;
  for (const auto& f : c->files) served.push_back(f.name);
  EXPECT_EQ(served, (std::vector<std::string>{"edge.bin", "ok.txt"}));
  // The notice is one byte over the limit, 10,236 against 10,235. It is left out whole instead of
  // being cut, and the files are still served.
  EXPECT_FALSE(c->notice);
  // The messages are searched as one text, since the order in which problems are found is not part
  // of what is tested.
  std::string problems = Joined(c->problems);
  for (const char* expected :
       {"CON: name the client refuses", "trailing.: name the client refuses", "name longer than 255 bytes",
        "huge.bin: 2147483648 bytes", "folder 0:", "folder 007:", "notice.txt: 10236 bytes"})
    EXPECT_NE(problems.find(expected), std::string::npos) << expected << " missing in:\n" << problems;
}

// FirstMalformedCp949 returns the offset of the character that fails, counted from 0, or npos. A
// two-byte character is reported at its lead byte: "a\xA2\xE8" gives 1 although the trail byte
// decides it. In "\xB0\xA1\xB0" the first two bytes pair up, and the lone lead at 2 is the fault.
TEST(Catalogue, Cp949WellFormednessIsTheLeadAndTrailByteStructure) {
  struct Case {
    std::string text;
    size_t firstBad;
  } cases[] = {
      {"", std::string::npos},
      {"plain ascii\r\n\t", std::string::npos},
      {"\xB5\xA5\xC0\xCC\xC5\xCD\\\xB8\xCA.dat", std::string::npos},    // 데이터\맵.dat
      {"\x81\x41\x81\x5A\x81\x61\x81\x7A\xFD\xFE", std::string::npos},  // the edges of the trail ranges
      {"\xC9\xA1", 0},                                                  // the user-defined rows decode to nothing
      {"a\xA2\xE8", 1},                                                 // a hole of a symbol row
      {"a\x80", 1},                                                     // 0x80 stands for nothing
      {"\xFF", 0},
      {"ab\xB0", 2},    // a lead byte at the end
      {"\xB0\x40", 0},  // trail below 0x41
      {"\xB0\x5B", 0},  // between the trail ranges
      {"\xB0\x60", 0},
      {"\xB0\x7B", 0},
      {"\xB0\x80", 0},
      {"\xB0\xFF", 0},
      {"\xB0\xA1\xB0", 2},
      {"\xC3\xA9t\xC3\xA9", std::string::npos},  // UTF-8 "été" happens to pair up
      {"\xEB\x8D\xB0", 0},                       // UTF-8 "데": code page 949 assigns nothing to 0xEB 0x8D
  };
  // Both functions run over the same table, so the yes-or-no answer cannot drift from the offset.
  // A failing text is shown through Printable, as its raw bytes would garble the test output.
  for (const Case& c : cases) {
    EXPECT_EQ(protocol::FirstMalformedCp949(c.text), c.firstBad) << patchroot::Printable(c.text);
    EXPECT_EQ(protocol::IsWellFormedCp949(c.text), c.firstBad == std::string::npos) << patchroot::Printable(c.text);
  }
}

// File names and folder names end up in logs and on terminals, where an escape character could
// clear the screen and a line break could fake a log line of its own. Each byte outside printable
// ASCII becomes \x and two lower-case hex digits; a line feed becomes \x0a.
TEST(Catalogue, PrintableEscapesEveryByteOutsidePrintableText) {
  EXPECT_EQ(patchroot::Printable("ok name-1.txt ~"), "ok name-1.txt ~");
  EXPECT_EQ(patchroot::Printable("\x1B]0;owned\x07\x1B[2J\r\nverify: ok"),
            "\\x1b]0;owned\\x07\\x1b[2J\\x0d\\x0averify: ok");
  // The length of 5 keeps the bytes after the NUL in the string. Bytes above 0x7F are escaped one
  // by one, so a Korean name appears as hex and not as text.
  EXPECT_EQ(patchroot::Printable(std::string("a\0\x7F\xB5\xA5", 5)), "a\\x00\\x7f\\xb5\\xa5");
}

// What a hand-made root may hold that must never reach a client: links out of the root,
// special files, names no client can store, folders the number rule skips.
TEST(Catalogue, RefusesAndReportsWhatIsNoRegularFileOrFolder) {
  TempFolder temp;
  fs::path root = temp.Path() / "root";
  // The outside folder lies next to the root and holds real, readable files. If a link were
  // followed, they would turn up in the served list.
  WriteTree(temp.Path(), {{"outside/secret.txt", "credentials"}, {"outside/sub/more.txt", "more"}});
  WriteTree(root, {{"1/ok.txt", "ok"},
                   {"1/data/map.dat", "map"},
                   {"1/\xB5\xA5\xC0\xCC\xC5\xCD.dat", "cp949 name"},
                   {"1/bad\xEB\x8D\xB0.dat", "utf-8 name"},
                   {"1a/x.txt", "-"},
                   {"-3/x.txt", "-"},
                   {"4 /x.txt", "-"},
                   {"\x1B[2J/x.txt", "-"}});
  // 2 is a valid patch number, so this folder can be refused only for being a link. The next two
  // links test the same rule one level deeper, for a folder and for a file.
  fs::create_directory_symlink(temp.Path() / "outside", root / "2");
  fs::create_directory_symlink(temp.Path() / "outside", root / "1" / "linked");
  fs::create_symlink(temp.Path() / "outside" / "secret.txt", root / "1" / "secret.txt");
  ASSERT_EQ(::mkfifo((root / "1" / "fifo").c_str(), 0644), 0);
  // Binding a Unix socket creates an entry in the file system that stays after the descriptor is
  // closed, which is all this test needs of it.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = (root / "1" / "sock").string();
  // sun_path is a short fixed array. Strictly less leaves room for the NUL, which the copy of
  // size() + 1 bytes includes; a long temp path fails here instead of overrunning the address.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
  fs::create_symlink(temp.Path() / "outside" / "secret.txt", root / "notice.txt");

  std::string error;
  auto c = patchroot::LoadCatalogue(root, error);
  ASSERT_TRUE(c) << error;
  std::vector<std::string> served;
  for (const auto& f : c->files) served.push_back(f.name);
  // The name that starts with byte 0xB5 comes last, so bytes are compared as unsigned values.
  // Compared as signed chars it would be negative and come first.
  EXPECT_EQ(served, (std::vector<std::string>{"data\\map.dat", "ok.txt", "\xB5\xA5\xC0\xCC\xC5\xCD.dat"}));
  EXPECT_EQ(c->patches, (std::vector<int32_t>{1}));
  EXPECT_FALSE(c->notice);
  std::string problems = Joined(c->problems);
  // Messages count bytes from 1 while FirstMalformedCp949 counts from 0: in "bad\xEB..." the bad
  // lead byte has offset 3 and is reported as byte 4. The folder "4 " with its blank is refused as
  // a name, not trimmed to 4.
  for (const char* expected :
       {"folder 2: a symbolic link, not followed", "patch 1: linked: a symbolic link, not followed",
        "patch 1: secret.txt: a symbolic link, not followed", "patch 1: fifo: a FIFO", "patch 1: sock: a socket",
        "patch 1: bad\\xeb\\x8d\\xb0.dat: name not well-formed code page 949 (byte 4)", "folder 1a: not a patch number",
        "folder -3: not a patch number", "folder 4 : not a patch number", "folder \\x1b[2J: not a patch number",
        "notice.txt: cannot be read (a symbolic link)"})
    EXPECT_NE(problems.find(expected), std::string::npos) << expected << " missing in:\n" << problems;
  // The folder name with the raw escape character must appear in its escaped form alone; one raw
  // byte anywhere in the report fails this.
  EXPECT_EQ(problems.find('\x1B'), std::string::npos) << "names are shown escaped";
  EXPECT_EQ(problems.find("credentials"), std::string::npos);
  // One warning, for the real sub-folder data. The linked folder is not entered, so it adds none.
  ASSERT_EQ(c->warnings.size(), 1u) << Joined(c->warnings);
  EXPECT_NE(c->warnings[0].find("1 file served from its sub-folder data"), std::string::npos) << c->warnings[0];
}

TEST(Catalogue, ANoticeThatIsNotCp949IsNotSent) {
  TempFolder temp;
  WriteTree(temp.Path(), {{"1/a.txt", "a"}, {"notice.txt", "\xEC\x95\x88 UTF-8"}});
  std::string error;
  auto c = patchroot::LoadCatalogue(temp.Path(), error);
  ASSERT_TRUE(c) << error;
  EXPECT_FALSE(c->notice);
  // The first byte already starts no valid character, so offset 0 is reported as byte 1. A notice
  // that fails the check is withheld as a whole, and the patches stay available.
  EXPECT_NE(Joined(c->problems).find("notice.txt: not well-formed code page 949 (byte 1), no notice sent"),
            std::string::npos)
      << Joined(c->problems);
  // The same root is loaded again with just the notice replaced, which shows that the encoding
  // alone caused the refusal.
  WriteTree(temp.Path(), {{"notice.txt", "\xBE\xC8\xB3\xE7\r\n"}});  // 안녕 in code page 949
  c = patchroot::LoadCatalogue(temp.Path(), error);
  ASSERT_TRUE(c) << error;
  // The line end at the close of the file is part of the notice: the text is passed on byte for
  // byte, not trimmed.
  EXPECT_EQ(c->notice, "\xBE\xC8\xB3\xE7\r\n");
}

// The service's user may not be able to read what root can: such files and folders are
// reported and not counted. Loaded in a child that gives up root, as the service would run.
TEST(Catalogue, UnreadableFilesAndFoldersAreReportedNotCounted) {
  TempFolder temp;
  fs::path root = temp.Path() / "root";
  WriteTree(root, {{"1/ok.txt", "ok"}, {"1/locked.txt", "x"}, {"1/closed/x.txt", "x"}, {"2/y.txt", "y"}});
  // The child's user must be able to pass through the temp folder to reach the root at all.
  // Otherwise the whole load would fail, and not just the three locked entries.
  fs::permissions(temp.Path(), fs::perms::all);
  // Each of the three entries is left to its owner, who is root when the test runs to its end.
  // They cover three cases: a file, a folder inside a patch, and a patch folder itself.
  fs::permissions(root / "1" / "locked.txt", fs::perms::owner_read);
  fs::permissions(root / "1" / "closed", fs::perms::owner_all);
  fs::permissions(root / "2", fs::perms::owner_all);
  // Root reads files whatever their mode, so the loader must run as somebody else, and only root
  // may switch user. Without that right the test is skipped, not passed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the loader a user of its own";
  // The child's catalogue lives in its own memory and is gone when it exits, so the result comes
  // back as text through this pipe.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Both ways out of the child use _exit, so no destructor of this test and no part of the gtest
  // shutdown runs a second time in the copy of the process.
  if (child == 0) {
    ::close(out[0]);
    // The group has to go first: once the user is no longer root, the process may not change its
    // group any more. Exit status 3 makes a failure here visible in the parent's check of the
    // status.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string error;
    auto c = patchroot::LoadCatalogue(root, error);
    std::string report = c ? "" : "error " + error + "\n";
    if (c) {
      // Files, patches and problems get different line starts, so the parent can check that an
      // entry was reported without being counted.
      for (const auto& f : c->files) report += "file " + std::to_string(f.patch) + ":" + f.name + "\n";
      for (int32_t p : c->patches) report += "patch " + std::to_string(p) + "\n";
      report += Joined(c->problems);
    }
    ssize_t ignored = ::write(out[1], report.data(), report.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buffer[4096];
  // read returns 0 once the last write end is closed, which is why the parent closed its own copy
  // first; with it open, this loop would wait for ever. Reading before waitpid also lets the child
  // finish when its report is larger than the pipe holds.
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(got));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const char* expected :
       {"file 1:ok.txt\n", "patch 1\n", "patch 1: locked.txt: cannot be read (Permission denied)",
        "patch 1: closed: folder cannot be read (Permission denied)",
        "patch 2: cannot read its folder (Permission denied), not served"})
    EXPECT_NE(report.find(expected), std::string::npos) << expected << " missing in:\n" << report;
  // The newline is essential here. The problem line "patch 2: cannot read its folder" is expected
  // in the same report, while a line that ends right after the number would mean the patch was
  // counted.
  EXPECT_EQ(report.find("patch 2\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("file 1:locked.txt"), std::string::npos) << report;
}

TEST(Catalogue, OpenInRootFollowsNoLinkAndOpensOnlyRegularFiles) {
  TempFolder temp;
  fs::path root = temp.Path() / "root";
  WriteTree(temp.Path(), {{"outside/secret.txt", "credentials"}});
  WriteTree(root, {{"1/sub/a.txt", "a"}});
  // The link stands in the middle of 2/secret.txt, and the file behind it is regular and readable.
  // Refusing it takes a check of each path component, not just of the last one.
  fs::create_directory_symlink(temp.Path() / "outside", root / "2");
  ASSERT_EQ(::mkfifo((root / "1" / "fifo").c_str(), 0644), 0);
  std::string error;
  // On success the caller owns the descriptor and must close it; on failure the result is negative
  // and error holds the reason.
  int fd = patchroot::OpenInRoot(root, "1/sub/a.txt", error);
  EXPECT_GE(fd, 0) << error;
  if (fd >= 0) ::close(fd);
  // A FIFO with no writer would block a plain open for ever.
  for (const char* refused : {"2/secret.txt", "1/fifo", "1/sub", "1/missing"}) {
    // Cleared for each path, so that a message left from an earlier refusal cannot satisfy the
    // check below.
    error.clear();
    fd = patchroot::OpenInRoot(root, refused, error);
    EXPECT_LT(fd, 0) << refused;
    if (fd >= 0) ::close(fd);
    EXPECT_FALSE(error.empty()) << refused;
  }
}

TEST(Catalogue, MissingRootIsAnError) {
  std::string error;
  EXPECT_FALSE(patchroot::LoadCatalogue("/nonexistent/kes-root", error));
  // The message must name the path, so that a mistyped root can be recognised from the error
  // alone.
  EXPECT_NE(error.find("/nonexistent/kes-root"), std::string::npos);
}

class ServerTest : public ::testing::Test {
 protected:
  // The root exists before each test body runs, so a test may add single folders or links to it,
  // or start a server on it while it is still empty.
  void SetUp() override { fs::create_directories(root); }
  void ExpectTheCapHolds(ServerHarness& harness);
  // temp must stay declared before root: members are initialised in this order, and root is built
  // from temp.Path(). A harness made in a test body is destroyed before both, so the server is
  // gone before its folders are.
  TempFolder temp;
  fs::path root = temp.Path() / "root";
};

TEST_F(ServerTest, SendsEveryNewerPatchInOrderThenTheNoticeAndDone) {
  // The tree doubles as the expected content: a received name is turned back into its key here and
  // the bytes are compared. The empty file checks that a size of 0 still gets its header and end.
  std::map<std::string, std::string> tree = {{"1/a.txt", PatternBytes(1000, 1)},
                                             {"1/sub/b.bin", PatternBytes(70000, 2)},
                                             {"1/empty", ""},
                                             {"2/c.kgz", PatternBytes(5000, 3)},
                                             {"notice.txt", "server maintenance at 10"}};
  WriteTree(root, tree);
  fs::create_directory(root / "3");  // a patch without files sends nothing
  ServerHarness harness(root);
  // Reported numbers below the first patch get everything and numbers beyond the last get nothing.
  // A client that reports 900 is not an error; it receives the notice and the end of the exchange.
  struct Case {
    int32_t reported;
    std::vector<std::string> files;
  } cases[] = {{0, {"1/a.txt", "1/empty", "1/sub\\b.bin", "2/c.kgz"}},
               {-5, {"1/a.txt", "1/empty", "1/sub\\b.bin", "2/c.kgz"}},
               {1, {"2/c.kgz"}},
               {2, {}},
               {3, {}},
               {900, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("reported " + std::to_string(c.reported));
    Exchange x = RunExchange(harness.Port(), c.reported);
    ASSERT_TRUE(x.done) << x.failure;
    std::vector<std::string> got;
    for (const Received& r : x.files) {
      std::string key = std::to_string(r.header.patch) + "/" + r.header.name;
      got.push_back(key);
      std::string onDisk = key;
      // The name arrives with backslashes, while the map is keyed with slashes as on disk.
      for (char& ch : onDisk)
        if (ch == '\\') ch = '/';
      EXPECT_EQ(r.header.size, tree[onDisk].size()) << key;
      // Compared inside EXPECT_TRUE so that a mismatch prints the file's name and not up to 70,000
      // raw bytes.
      EXPECT_TRUE(r.data == tree[onDisk]) << key << ": bytes differ";
    }
    EXPECT_EQ(got, c.files);
    EXPECT_EQ(x.notice, "server maintenance at 10");
  }
  // A client sees its exchange finished before the server has necessarily logged it, so the test
  // waits for one line per case before it looks at the log.
  ASSERT_TRUE(harness.WaitForLog("ended: done", std::size(cases)));
  // 1000 + 70000 + 0 + 5000 = 76000 bytes: the empty file counts as a file, and the notice is not
  // part of the sum.
  EXPECT_TRUE(Contains(harness.ConnectionLines(), "patch 0: 4 files, 76000 bytes, ended: done"))
      << Joined(harness.Log());
  EXPECT_TRUE(Contains(harness.ConnectionLines(), "patch 900: 0 files, 0 bytes, ended: done"));
}

// The parameter chooses between the two ways of sending a file, so both must pass the same offsets
// with the same result.
class ResumeTest : public ServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ResumeTest, SendsTheBytesFromTheOffset) {
  const std::string content = PatternBytes(300000, 7);
  WriteTree(root, {{"1/data.bin", content}});
  ServerHarness harness(root, [](server::ServerOptions& o) { o.useSendfile = GetParam(); });
  // The offsets cover the whole file, all but the first byte, a point inside the file, the last
  // byte alone, and the full size of 300,000. The last one is valid and sends no bytes: header,
  // then end of file.
  for (uint32_t offset : {0u, 1u, 65536u, 299999u, 300000u}) {
    Exchange x = RunExchange(harness.Port(), 0, [&](const FileHeader&) { return offset; });
    ASSERT_TRUE(x.done) << "offset " << offset << ": " << x.failure;
    ASSERT_EQ(x.files.size(), 1u);
    // The header carries the full size whatever the offset. It is sent before the client names its
    // offset, so the client has to work out for itself how many bytes will follow.
    EXPECT_EQ(x.files[0].header.size, content.size());
    EXPECT_TRUE(x.files[0].data == content.substr(offset)) << "offset " << offset;
  }
}

INSTANTIATE_TEST_SUITE_P(SendfileAndCopy, ResumeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "sendfile" : "read_write"; });

// ResumeTest shows that an offset equal to the size is accepted, so 1001 for a file of 1000 bytes
// is the first one refused. The server closes instead of lowering the offset.
TEST_F(ServerTest, ResumeOffsetBeyondTheSizeEndsTheConnection) {
  WriteTree(root, {{"1/data.bin", PatternBytes(1000, 8)}});
  ServerHarness harness(root);
  ScriptedClient client(harness.Port());
  client.SendHello(0);
  ASSERT_EQ(client.ReadOpcode(), OP_FILE_HEADER);
  ASSERT_TRUE(client.ReadFileHeaderBody());
  client.Send(protocol::BuildResume(1001));
  EXPECT_TRUE(client.WaitClosed());
  ASSERT_TRUE(harness.WaitForLog("ended:"));
  EXPECT_TRUE(Contains(harness.ConnectionLines(), "resume offset 1001 beyond the 1000 bytes of data.bin"))
      << Joined(harness.Log());
}

TEST_F(ServerTest, BadHellosAreDisconnectedAndLogged) {
  WriteTree(root, {{"1/a.txt", "a"}});
  ServerHarness harness(root);
  auto wrongId = protocol::BuildHello(0);
  // Just the case of the first letter changes, from pat01 to Pat01, so the id is compared exactly.
  wrongId[protocol::kHelloIdAt] = 'P';
  auto wrongOpcode = protocol::BuildResume(0);
  auto shortHello = protocol::BuildHello(0);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool closeAfter;
    std::string logged;
  } cases[] = {
      {"wrong id", {wrongId.begin(), wrongId.end()}, false, "protocol error: OP_HELLO without the protocol id pat01"},
      {"resume first",
       {wrongOpcode.begin(), wrongOpcode.end()},
       false,
       "protocol error: opcode 2 while waiting for OP_HELLO"},
      {"end byte", {0}, false, "protocol error: opcode 0 while waiting for OP_HELLO"},
      {"cut short",
       {shortHello.begin(), shortHello.begin() + 9},
       true,
       "client closed the connection while waiting for OP_HELLO"},
  };
  // The cases share one server and one log. Waiting for the n-th "ended:" line makes sure the line
  // of the current case is there, not one from an earlier case.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient client(harness.Port());
    client.Send(c.bytes.data(), c.bytes.size());
    // After nine bytes of a hello the server is still waiting for the rest and has no reason to
    // hang up, so the client must close. In the other cases the server closes first.
    if (c.closeAfter) {
      client.Close();
    } else {
      EXPECT_TRUE(client.WaitClosed());
    }
    ASSERT_TRUE(harness.WaitForLog("ended:", ++n));
    // The dash stands where the reported number would be: none of these hellos was accepted, so no
    // number is known.
    EXPECT_TRUE(Contains(harness.ConnectionLines(), "patch -: 0 files, 0 bytes, ended: " + c.logged))
        << Joined(harness.Log());
  }
  // The server still serves after all of them.
  EXPECT_TRUE(RunExchange(harness.Port(), 0).done);
}

TEST_F(ServerTest, WrongOpcodeAtEachStepIsDisconnected) {
  WriteTree(root, {{"1/a.txt", "abc"}});
  ServerHarness harness(root);
  // Each step needs the exchange before it to be correct, so the branches below play the right
  // packets up to the chosen point and then send a packet that is valid elsewhere but not there.
  enum Step { AtResume, AtFileAck, AtDoneAck };
  struct Case {
    Step step;
    std::string logged;
  } cases[] = {{AtResume, "opcode 3 while waiting for OP_RESUME of a.txt"},
               {AtFileAck, "opcode 2 while waiting for OP_FILE_ACK of a.txt"},
               {AtDoneAck, "opcode 3 while waiting for OP_DONE_ACK"}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    ScriptedClient client(harness.Port());
    client.SendHello(0);
    ASSERT_EQ(client.ReadOpcode(), OP_FILE_HEADER);
    ASSERT_TRUE(client.ReadFileHeaderBody());
    if (c.step == AtResume) {
      client.Send(protocol::BuildFileAck());
    } else {
      client.Send(protocol::BuildResume(0));
      // File bytes come without framing. The client takes exactly the size from the header, and
      // the next byte must then be the opcode of OP_FILE_END.
      ASSERT_EQ(client.Read(3), "abc");
      ASSERT_EQ(client.ReadOpcode(), OP_FILE_END);
      if (c.step == AtFileAck) {
        client.Send(protocol::BuildResume(0));
      } else {
        client.Send(protocol::BuildFileAck());
        ASSERT_EQ(client.ReadOpcode(), OP_PATCH_DONE);
        // This second acknowledgement is the wrong packet; the first one was due and brought
        // OP_PATCH_DONE.
        client.Send(protocol::BuildFileAck());
      }
    }
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_TRUE(harness.WaitForLog("ended:", ++n));
    EXPECT_TRUE(Contains(harness.ConnectionLines(), "protocol error: " + c.logged)) << Joined(harness.Log());
  }
}

TEST_F(ServerTest, ClientVanishingMidFileDoesNotDisturbTheOthers) {
  // 16 MiB against the 4096 bytes the client takes, so that the server is still in the middle of
  // the file when the connection goes.
  const std::string big = PatternBytes(16 << 20, 9);
  WriteTree(root, {{"1/big.bin", big}, {"1/small.txt", "small"}});
  ServerHarness harness(root);
  ScriptedClient steady(harness.Port());  // connected throughout, served afterwards
  {
    ScriptedClient vanishing(harness.Port());
    vanishing.SendHello(0);
    ASSERT_EQ(vanishing.ReadOpcode(), OP_FILE_HEADER);
    ASSERT_TRUE(vanishing.ReadFileHeaderBody());
    vanishing.Send(protocol::BuildResume(0));
    auto first = vanishing.Read(4096);
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first == big.substr(0, 4096));
  }  // closes with unread data: the server meets a reset mid-file
  ASSERT_TRUE(harness.WaitForLog("ended:"));
  // The steady client is still connected, so the first connection line in the log belongs to the
  // one that vanished.
  std::string line = harness.ConnectionLines().at(0);
  EXPECT_NE(line.find("while sending big.bin"), std::string::npos) << line;
  // A file that was begun but not finished is not counted in the summary line.
  EXPECT_NE(line.find("patch 0: 0 files"), std::string::npos) << line;

  // The connection was opened before the other client vanished and has been idle since. Patch 1 is
  // the newest, so the right answer is OP_PATCH_DONE at once, without a file.
  steady.SendHello(1);
  ASSERT_EQ(steady.ReadOpcode(), OP_PATCH_DONE);
  Exchange x = RunExchange(harness.Port(), 0);
  ASSERT_TRUE(x.done) << x.failure;
  ASSERT_EQ(x.files.size(), 2u);
  EXPECT_TRUE(x.files[0].data == big);
}

TEST_F(ServerTest, IdleClientTimesOut) {
  WriteTree(root, {{"1/a.txt", "a"}});
  // The short limit keeps the test quick, and it appears in the log as 0.2 s, so the message must
  // be built from the option's value.
  ServerHarness harness(root, [](server::ServerOptions& o) { o.idleTimeout = std::chrono::milliseconds(200); });
  ScriptedClient silent(harness.Port());
  EXPECT_TRUE(silent.WaitClosed());
  ASSERT_TRUE(harness.WaitForLog("ended:"));
  EXPECT_TRUE(Contains(harness.ConnectionLines(), "ended: timed out after 0.2 s waiting for OP_HELLO"))
      << Joined(harness.Log());

  ScriptedClient pondering(harness.Port());  // never answers the header
  // The limit also applies after a good hello. The log names the step and the file the server was
  // waiting on, which tells the two timeouts apart.
  pondering.SendHello(0);
  ASSERT_EQ(pondering.ReadOpcode(), OP_FILE_HEADER);
  ASSERT_TRUE(pondering.ReadFileHeaderBody());
  EXPECT_TRUE(pondering.WaitClosed());
  ASSERT_TRUE(harness.WaitForLog("ended:", 2));
  EXPECT_TRUE(Contains(harness.ConnectionLines(), "timed out after 0.2 s waiting for OP_RESUME of a.txt"));
}

TEST_F(ServerTest, ClientThatTakesNothingIsDropped) {
  // Sparse: 256 MiB of zeros on disk cost nothing and outlast any socket buffers.
  fs::create_directory(root / "1");
  int fd = ::open((root / "1" / "large.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
  ::close(fd);
  // The send limit is separate from the idle limit: here the server is not waiting for a packet,
  // but for room in a socket the client does not empty.
  ServerHarness harness(root, [](server::ServerOptions& o) { o.sendTimeout = std::chrono::milliseconds(300); });
  ScriptedClient stalled(harness.Port());
  stalled.SendHello(0);
  ASSERT_EQ(stalled.ReadOpcode(), OP_FILE_HEADER);
  ASSERT_TRUE(stalled.ReadFileHeaderBody());
  stalled.Send(protocol::BuildResume(0));
  // The end is watched for in the log, because reading from the socket would take bytes and so
  // undo the stall being tested.
  ASSERT_TRUE(harness.WaitForLog("ended:"));
  EXPECT_TRUE(Contains(harness.ConnectionLines(), "ended: slow client: took nothing for 0.3 s while sending large.bin"))
      << Joined(harness.Log());
}

TEST_F(ServerTest, StalledClientDoesNotHoldUpTheOthers) {
  fs::create_directory(root / "1");
  int fd = ::open((root / "1" / "large.bin").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
  ::close(fd);
  // The small file is in patch 2, so the clients below, which report 1, get it without the large
  // file from patch 1.
  WriteTree(root, {{"2/small.txt", "small"}});
  ServerHarness harness(root);
  ScriptedClient stalled(harness.Port());
  stalled.SendHello(0);
  ASSERT_EQ(stalled.ReadOpcode(), OP_FILE_HEADER);
  ASSERT_TRUE(stalled.ReadFileHeaderBody());
  stalled.Send(protocol::BuildResume(0));
  // Reading 64 KiB proves that the transfer is under way before the other clients arrive. After
  // that the client reads nothing more.
  ASSERT_TRUE(stalled.Read(1 << 16));  // the server is sending, and will soon find it full

  for (int i = 0; i < 3; ++i) {
    Exchange x = RunExchange(harness.Port(), 1);
    ASSERT_TRUE(x.done) << x.failure;
    ASSERT_EQ(x.files.size(), 1u);
    EXPECT_EQ(x.files[0].data, "small");
  }
  // Once the three later clients are logged, a line starting with patch 0 could come from the
  // stalled client alone. It must be missing, and the count of active connections must still
  // include that client.
  ASSERT_TRUE(harness.WaitForLog("ended: done", 3));
  EXPECT_FALSE(Contains(harness.ConnectionLines(), "patch 0:")) << "the stalled client was dropped";
  EXPECT_EQ(harness.Server().ActiveConnections(), 1);
}

// Connections that wait in the listen queue together (here: made before the server runs)
// are all served, however many arrive at one wake of the listener and whether or not
// another connection comes after them.
TEST_F(ServerTest, AQueueOfWaitingConnectionsIsServedWhole) {
  WriteTree(root, {{"1/a.txt", "a"}});
  server::ServerOptions options;
  options.root = root;
  // Port 0 lets the system choose a free port. It is known through Port() once Open has succeeded,
  // which is why the clients are made after that call.
  options.port = 0;
  options.listen = "127.0.0.1";
  options.threads = 2;
  options.maxPerAddress = -1;  // all 300 come from 127.0.0.1
  std::atomic<int> done{0};
  // The log function is called while the server runs on other threads, so the counter it shares
  // with the test is atomic.
  server::PatchServer server(options, [&](const std::string& line) {
    if (line.find("ended: done") != std::string::npos) ++done;
  });
  std::string error;
  ASSERT_TRUE(server.Open(error)) << error;
  constexpr int kWaiting = 300;
  std::vector<std::unique_ptr<ScriptedClient>> clients;
  for (int i = 0; i < kWaiting; ++i) {
    // Run has not been called yet. The system completes the connections for the listening socket
    // by itself and keeps each hello until somebody accepts and reads it.
    clients.push_back(std::make_unique<ScriptedClient>(server.Port()));
    ASSERT_TRUE(clients.back()->Connected());
    clients.back()->SendHello(1);  // up to date: answered with OP_PATCH_DONE alone
  }
  // Run blocks until Stop is called, so it needs a thread of its own.
  std::thread running([&] { server.Run(); });
  int answered = 0;
  for (auto& c : clients) {
    // A break and not an ASSERT: returning from the test while the thread is still joinable would
    // end the whole program. The comparison after the loop reports the shortfall.
    if (c->ReadOpcode() != OP_PATCH_DONE) break;
    c->Send(protocol::BuildDoneAck());
    ++answered;
  }
  EXPECT_EQ(answered, kWaiting);
  clients.clear();
  // The log lines may trail behind the clients, so this polls for up to 1000 times 10 ms, ten
  // seconds, and goes on as soon as the count is reached.
  for (int i = 0; i < 1000 && done.load() < answered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done.load(), answered);
  // Stop must come before join, which would otherwise wait for a Run that has no reason to return.
  server.Stop();
  running.join();
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreRefused) {
  WriteTree(root, {{"1/a.txt", "a"}});
  // The acceptor counts against the cap what the workers' connections give back.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ServerHarness harness(root, [&](server::ServerOptions& o) {
      o.maxConnections = 2;
      o.threads = threads;
    });
    ExpectTheCapHolds(harness);
  }
}

// The steps are in a function of their own so that both thread counts run the same ones. It
// returns void because ASSERT leaves the enclosing function with a plain return.
void ServerTest::ExpectTheCapHolds(ServerHarness& harness) {
  // Held by pointer so that the connections can be closed in the middle of the function, which
  // frees their places under the cap.
  auto first = std::make_unique<ScriptedClient>(harness.Port());
  auto second = std::make_unique<ScriptedClient>(harness.Port());
  for (auto* c : {first.get(), second.get()}) {
    c->SendHello(0);
    ASSERT_EQ(c->ReadOpcode(), OP_FILE_HEADER);  // accepted and being served
    ASSERT_TRUE(c->ReadFileHeaderBody());
  }
  ScriptedClient third(harness.Port());
  // The third client sends nothing, so the close comes from the cap and not from a bad packet.
  // Refusals are logged as a count for the last second, not one line for each.
  EXPECT_TRUE(third.WaitClosed());
  ASSERT_TRUE(harness.WaitForLog("refused 1 connection in the last second: 1 at the connection cap of 2"));
  EXPECT_EQ(harness.Server().ActiveConnections(), 2);
  first.reset();
  second.reset();
  // Both ended lines are awaited before the next client connects; otherwise it could arrive while
  // the two old connections still count and be refused.
  ASSERT_TRUE(harness.WaitForLog("ended:", 2));
  EXPECT_TRUE(RunExchange(harness.Port(), 0).done);
}

TEST_F(ServerTest, RescansWhileConnectionsStartOnEveryWorker) {
  WriteTree(root, {{"1/a.txt", PatternBytes(3000, 11)}, {"2/b.txt", PatternBytes(70000, 12)}});
  ServerHarness harness(root, [](server::ServerOptions& o) { o.threads = 4; });
  constexpr int kRescans = 20;
  // Rescans run next to the clients without any waiting between them, so exchanges start while the
  // catalogue is being replaced. Each client must still get a complete and consistent one.
  std::thread rescanner([&] {
    for (int i = 0; i < kRescans; ++i) harness.Server().Rescan();
  });
  std::vector<std::thread> clients;
  clients.reserve(4);
  std::atomic<int> done{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        Exchange x = RunExchange(harness.Port(), 0);
        if (x.done && x.files.size() == 2 && x.files[1].data.size() == 70000) ++done;
      }
    });
  }
  rescanner.join();
  for (std::thread& c : clients) c.join();
  // Four threads with five exchanges each. An exchange counts only when it ended properly with
  // both files and the second one had its full 70,000 bytes.
  EXPECT_EQ(done.load(), 20);
  // Rescans asked for while one reads the root fold into one that follows it.
  ASSERT_TRUE(harness.WaitForLog("rescan: root"));
  ASSERT_TRUE(harness.WaitForLog("ended: done", 20));
  // The exact number depends on timing. Twenty requests may fold into fewer passes, but at least
  // one must run and there can be no more than were asked for.
  EXPECT_GE(harness.Server().Rescans(), 1u);
  EXPECT_LE(harness.Server().Rescans(), static_cast<uint64_t>(kRescans));
}

TEST_F(ServerTest, RescanServesPatchesPublishedMeanwhileWithoutDisturbingConnectedClients) {
  // The sources lie beside the root, so nothing of patch 2 or 3 is in the served folders until it
  // is published.
  WriteTree(temp.Path(), {{"src2/data/two.txt", "second"}, {"src3/three.txt", "third"}, {"notice3.txt", "new notice"}});
  WriteTree(root, {{"1/one.txt", "first"}});
  ServerHarness harness(root);
  Exchange firstRun = RunExchange(harness.Port(), 0);
  ASSERT_TRUE(firstRun.done) << firstRun.failure;
  ASSERT_EQ(firstRun.files.size(), 1u);

  ScriptedClient early(harness.Port());  // connected before the new patches
  // From here on this client holds an unfinished exchange across the publishing and the rescan;
  // its replies further down must still match the state at this moment.
  early.SendHello(0);
  ASSERT_EQ(early.ReadOpcode(), OP_FILE_HEADER);
  ASSERT_EQ(early.ReadFileHeaderBody()->name, "one.txt");

  std::ostringstream out, err;
  // The request gives a source folder and no patch number. It ends up as patch 2, with the
  // folder's content delivered as the one file patch2.kgz.
  pack::PublishRequest two;
  two.root = root;
  two.source = temp.Path() / "src2";
  ASSERT_EQ(pack::Publish(two, out, err), 0) << err.str();
  pack::PublishRequest three;
  three.root = root;
  three.plainFiles = {temp.Path() / "src3/three.txt"};
  three.unrecorded = true;  // plain files only, as a test of the rescan
  three.notice = temp.Path() / "notice3.txt";
  ASSERT_EQ(pack::Publish(three, out, err), 0) << err.str();
  // Rescan returns before the new catalogue is necessarily in use, so the test waits for the log
  // line before it connects with the new expectations.
  harness.Server().Rescan();
  ASSERT_TRUE(harness.WaitForLog("rescan: root"));
  EXPECT_TRUE(Contains(harness.Log(), "3 patches (1 to 3), 3 files"));

  // The early client finishes with the catalogue it started with.
  early.Send(protocol::BuildResume(0));
  EXPECT_EQ(early.Read(5), "first");
  EXPECT_EQ(early.ReadOpcode(), OP_FILE_END);
  early.Send(protocol::BuildFileAck());
  // OP_PATCH_DONE follows the first file directly. Neither the two new patches nor the new notice
  // reaches an exchange that began before the rescan.
  EXPECT_EQ(early.ReadOpcode(), OP_PATCH_DONE);
  early.Send(protocol::BuildDoneAck());
  EXPECT_TRUE(early.WaitClosed());

  Exchange secondRun = RunExchange(harness.Port(), 1);
  ASSERT_TRUE(secondRun.done) << secondRun.failure;
  ASSERT_EQ(secondRun.files.size(), 2u);
  EXPECT_EQ(secondRun.files[0].header.patch, 2);
  EXPECT_EQ(secondRun.files[0].header.name, "patch2.kgz");
  EXPECT_EQ(secondRun.files[1].header.patch, 3);
  EXPECT_EQ(secondRun.files[1].header.name, "three.txt");
  EXPECT_EQ(secondRun.files[1].data, "third");
  EXPECT_EQ(secondRun.notice, "new notice");
}

TEST_F(ServerTest, StopClosesOpenConnections) {
  WriteTree(root, {{"1/a.txt", "a"}});
  ServerHarness harness(root);
  ScriptedClient waiting(harness.Port());
  waiting.SendHello(0);
  ASSERT_EQ(waiting.ReadOpcode(), OP_FILE_HEADER);
  ASSERT_TRUE(waiting.ReadFileHeaderBody());
  // Stop interrupts a client that is waiting in the middle of an exchange instead of letting it
  // finish.
  harness.Stop();  // returns only once Run has returned
  EXPECT_TRUE(waiting.WaitClosed());
  EXPECT_TRUE(Contains(harness.ConnectionLines(), "ended: server stopping"));
  EXPECT_TRUE(Contains(harness.Log(), "stopped"));
}

TEST_F(ServerTest, StopClosesTheConnectionsOfEveryWorker) {
  WriteTree(root, {{"1/a.txt", "a"}});
  ServerHarness harness(root, [](server::ServerOptions& o) { o.threads = 4; });
  // Handed out in turn, ten connections leave at least two on each of the four workers.
  std::vector<std::unique_ptr<ScriptedClient>> waiting;
  // Reading the header on each connection before opening the next one ensures that all ten are
  // accepted and being served when Stop is called.
  for (int i = 0; i < 10; ++i) {
    waiting.push_back(std::make_unique<ScriptedClient>(harness.Port()));
    waiting.back()->SendHello(0);
    ASSERT_EQ(waiting.back()->ReadOpcode(), OP_FILE_HEADER);
    ASSERT_TRUE(waiting.back()->ReadFileHeaderBody());
  }
  EXPECT_EQ(harness.Server().ActiveConnections(), 10);
  harness.Stop();
  for (auto& c : waiting) EXPECT_TRUE(c->WaitClosed());
  // One line per connection, each with the same reason: a worker that dropped its connections
  // silently would leave fewer than ten.
  std::vector<std::string> lines = harness.ConnectionLines();
  EXPECT_EQ(lines.size(), 10u);
  for (const std::string& line : lines) EXPECT_NE(line.find("ended: server stopping"), std::string::npos) << line;
  EXPECT_TRUE(Contains(harness.Log(), "stopping: closing 10 connections"));
  // "stopped" must be the very last line, which means that the workers have logged their
  // connections before the server announces the end.
  EXPECT_EQ(harness.Log().back(), "stopped");
  EXPECT_EQ(harness.Server().ActiveConnections(), 0);
}

namespace {

// kespatch-server as a child process with its log on a pipe.
class ServerProcess {
 public:
  // The child writes its log to standard error, which is replaced by the write end of the pipe.
  // Port 0 lets servers run side by side, so the real port has to be read from the log. If exec
  // fails, the child exits with 127.
  explicit ServerProcess(const fs::path& root) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 2);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(KESPATCH_SERVER_PATH, KESPATCH_SERVER_PATH, "--root", root.c_str(), "--port", "0", "--threads", "3",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its copy of the write end, so the child's exit ends the stream.
    // WaitForLine then returns empty at once instead of sitting out its 30 seconds.
    log_ = fds[0];
  }
  // status_ stays at -1 until Wait has collected the child. Killing is limited to that case,
  // because the system may give the number of a collected process to another one.
  ~ServerProcess() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (log_ >= 0) ::close(log_);
  }
  // Reads the log until a line holds text (30 s at most); returns that line.
  std::string WaitForLine(const std::string& text) {
    // The limit is fixed once for the whole call, so a server that keeps logging other lines
    // cannot extend the wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      size_t cut;
      // Lines are consumed as they are read: a later call sees only what follows the line returned
      // last, so tests must wait for lines in the order they are logged. What is left in buffer_
      // is searched first, before any new read.
      while ((cut = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, cut);
        buffer_.erase(0, cut + 1);
        all_ += line + "\n";
        if (line.find(text) != std::string::npos) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{log_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      ssize_t n = ::read(log_, chunk, sizeof chunk);
      // End of the log or a read error. A last piece without a newline stays in buffer_ and does
      // not show up in All().
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Signal(int number) { ::kill(pid_, number); }
  // Waits without a time limit. The result is the exit status, or 128 plus the signal number as
  // shells report it: 137 for a child ended by SIGKILL (9). Storing it tells the destructor that
  // the child is already collected.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  const std::string& All() const { return all_; }

 private:
  pid_t pid_ = -1;
  int log_ = -1;
  int status_ = -1;
  std::string buffer_, all_;
};

}  // namespace

TEST_F(ServerTest, ProgramRescansOnSighupAndStopsCleanlyOnSigterm) {
  WriteTree(root, {{"1/a.txt", "a"}});
  ServerProcess server(root);
  std::string listening = server.WaitForLine("listening on 127.0.0.1:");
  ASSERT_FALSE(listening.empty()) << server.All();
  EXPECT_NE(listening.find(", 3 threads,"), std::string::npos) << listening;
  uint16_t port = static_cast<uint16_t>(std::stoi(listening.substr(listening.find("127.0.0.1:") + 10)));
  ASSERT_TRUE(RunExchange(port, 0).done);
  ASSERT_FALSE(server.WaitForLine("ended: done").empty()) << server.All();

  // The new patch is complete on disk before the signal goes out, so the rescan cannot meet it
  // half written.
  WriteTree(root, {{"2/b.txt", "b"}});
  server.Signal(SIGHUP);
  ASSERT_FALSE(server.WaitForLine("rescan: root").empty()) << server.All();
  Exchange x = RunExchange(port, 1);
  ASSERT_TRUE(x.done) << x.failure;
  ASSERT_EQ(x.files.size(), 1u);
  EXPECT_EQ(x.files[0].data, "b");

  ScriptedClient connected(port);
  connected.SendHello(0);
  // Reading the opcode shows that the connection is being served. A client still waiting to be
  // accepted would not give the log line expected after SIGTERM.
  ASSERT_EQ(connected.ReadOpcode(), OP_FILE_HEADER);
  server.Signal(SIGTERM);
  EXPECT_FALSE(server.WaitForLine("ended: server stopping").empty()) << server.All();
  EXPECT_EQ(server.Wait(), 0);
  // Read after the process has been collected: the pipe keeps what was written, so the last lines
  // are still there when the writer is gone.
  EXPECT_NE(server.WaitForLine("stopped"), "") << server.All();
}

TEST(ServerProgram, HelpAndAMissingRoot) {
  ProgramResult help = RunProgram({KESPATCH_SERVER_PATH, "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* option :
       {"--root", "--listen", "--port", "--max-connections", "--idle-timeout", "--send-timeout", "--threads"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  for (const char* threads : {"0", "-2", "many"}) {
    // The root exists and the port is free to choose, so the thread count is the one thing to
    // object to, and the message must name that option.
    ProgramResult refused = RunProgram({KESPATCH_SERVER_PATH, "--root", "/", "--port", "0", "--threads", threads});
    EXPECT_NE(refused.status, 0) << threads;
    EXPECT_NE(refused.err.find("--threads"), std::string::npos) << threads << ": " << refused.err;
  }
  ProgramResult missing = RunProgram({KESPATCH_SERVER_PATH, "--root", "/nonexistent/kes-root", "--port", "0"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("/nonexistent/kes-root"), std::string::npos) << missing.err;
  ProgramResult version = RunProgram({KESPATCH_SERVER_PATH, "--version"});
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 looks for a match at the very start, so this is a prefix test that
  // leaves the minor version open.
  EXPECT_EQ(version.out.rfind("kespatch-server 1.", 0), 0u) << version.out;
  // Four ways to get the address wrong: no number, a host with an empty port, a port above 65535,
  // and a port with an empty host.
  for (const char* metrics : {"x", "1.2.3.4:", "99999", ":80"}) {
    ProgramResult refused = RunProgram({KESPATCH_SERVER_PATH, "--root", "/", "--port", "0", "--metrics", metrics});
    EXPECT_NE(refused.status, 0) << metrics;
    EXPECT_NE(refused.err.find("--metrics"), std::string::npos) << metrics << ": " << refused.err;
  }
}

// Every line the program writes in JSON is one object with its time first, its start-up
// failure included (here: the port is taken).
TEST(ServerProgram, JsonLogLinesAreObjectsWithTheirTime) {
  TempFolder temp;
  WriteTree(temp.Path(), {{"1/a.txt", "a"}});
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in the zeroed address is 0, so the system picks one and getsockname reads it back
  // below. Listening on it makes sure that the server's own attempt to listen there fails.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ProgramResult r = RunProgram({KESPATCH_SERVER_PATH, "--root", temp.Path().string(), "--port",
                                std::to_string(ntohs(address.sin_port)), "--log-format", "json"});
  ::close(taken);
  EXPECT_EQ(r.status, 1);
  const fs::path lines = temp.Path() / "log.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the script reads it.
  std::ofstream(lines) << r.err;
  ProgramResult parsed = RunProgram(
      {"/bin/sh", "-c", std::string("/usr/bin/python3 ") + SERVER_OUTPUT_PY + " json < '" + lines.string() + "'"});
  ASSERT_EQ(parsed.status, 0) << parsed.err << "\n" << r.err;
  std::istringstream objects(parsed.out);
  int count = 0;
  // The script prints one line per log object. The pattern requires a message that is not empty
  // and a time in UTC with its closing Z, and nothing else on the line.
  for (std::string line; std::getline(objects, line); ++count)
    EXPECT_TRUE(std::regex_search(line, std::regex("^message=\"[^\"]+\" time=\"20[0-9-]+T[0-9:]+Z\"$"))) << line;
  // Exactly two lines are expected for this start. A message that was not written as an object
  // would already have failed the script or would change the count.
  EXPECT_EQ(count, 2) << r.err;
  EXPECT_NE(parsed.out.find("cannot listen on 127.0.0.1:"), std::string::npos) << parsed.out;
}
