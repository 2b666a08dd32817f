// kespack refuses to publish what a player's client could not install, and status shows
// what a keyed client would refuse in a root: one table of refusals (tree before, tree
// after, the refusal's words), then the signed root checks, then the name rules under
// them (code page 949 by its decode, Windows' comparison of names). UTF-8 literals: the
// operator's side of every name.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <fstream>

#include "protocol/cp949.h"
#include "protocol/manifest_format.h"
#include "protocol/removal_list.h"
#include "support/temp_folder.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

ProgramResult Kespack(std::vector<std::string> args) {
  args.insert(args.begin(), {"env", "LC_ALL=C.UTF-8", KESPACK_PATH});
  return RunProgram(args);
}

std::map<std::string, std::string> Snapshot(const fs::path& base) {
  std::map<std::string, std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(base))
    all[e.path().lexically_relative(base).string()] = e.is_directory() ? "/" : ReadWhole(e.path());
  return all;
}

class KespackRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProgramResult made = Kespack({"keygen", "--out", (dir / "keys").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    secret = (dir / "keys/secret.pem").string();
  }
  TempFolder temp;
  fs::path dir = temp.Path();
  std::string secret;
};

using Tree = std::map<std::string, std::string>;

// One refused publish: the root holds "before" as patch 1 (signed or not; none when
// before is empty), or before is only the --since tree; "after" is published with args
// ({since} and {key} stand for the older tree and the secret key). The root must stay as
// it was and the refusal say "said".
struct Refusal {
  const char* what;
  Tree before;
  bool beforeSigned = false;
  bool beforePublished = true;
  Tree after;
  std::vector<std::string> args;
  std::string said;
};

TEST_F(KespackRefusalTest, PublishRefusesWhatAClientCannotInstallAndNamesTheFileAndTheRule) {
  const Refusal cases[] = {
      {"unsigned after signed",
       {{"a.txt", "1"}},
       true,
       true,
       {{"a.txt", "2"}},
       {},
       "patch 2 would not be signed, but patch 1 is: every client built with the publisher's key would refuse it"},
      {"a file of an earlier patch becomes a folder",
       {{"data", "a file"}},
       false,
       true,
       {{"data/x.txt", "x"}},
       {},
       "data is a folder here but a file in patch 1; the client cannot turn one into the other"},
      {"a folder of an earlier patch becomes a file",
       {{"data/x.txt", "x"}},
       false,
       true,
       {{"data", "a file"}},
       {},
       "data is a file here but a folder in patch 1"},
      {"a folder of the --since tree becomes a file",
       {{"data/x.txt", "x"}},
       false,
       false,
       {{"data", "a file"}},
       {"--since", "{since}"},
       "data is a file here but a folder in the older tree"},
      {"a file of the --since tree becomes a folder, while the removal list would delete it",
       {{"cfg", "a file"}},
       false,
       false,
       {{"cfg/x.ini", "x"}},
       {"--since", "{since}"},
       "cfg is a folder here but a file in the older tree"},
      {"names differing only in case in one patch",
       {},
       false,
       true,
       {{"Data/a.txt", "1"}, {"data/A.txt", "2"}},
       {},
       "differ only in case, and Windows, which ignores case, makes them one file"},
      {"a file name differing only in case",
       {},
       false,
       true,
       {{"readme.txt", "1"}, {"README.txt", "2"}},
       {},
       "readme.txt and README.txt differ only in case"},
      {"full-width Latin letters of another case",
       {},
       false,
       true,
       {{"ａ.txt", "1"}, {"Ａ.txt", "2"}},
       {},
       "differ only in case"},
      {"Cyrillic letters of another case",
       {},
       false,
       true,
       {{"д.txt", "1"}, {"Д.txt", "2"}},
       {},
       "differ only in case"},
      {"Greek letters of another case", {}, false, true, {{"Ω/a", "1"}, {"ω/b", "2"}}, {}, "differ only in case"},
      {"a name of an earlier patch in another case",
       {{"readme.txt", "1"}},
       false,
       true,
       {{"README.txt", "2"}},
       {},
       "README.txt differs only in case from readme.txt of patch 1"},
      {"a rename by case against the --since tree",
       {{"Map/a.dat", "1"}},
       false,
       false,
       {{"map/a.dat", "1"}},
       {"--since", "{since}"},
       "map differs only in case from Map of the older tree"},
      {"a pair code page 949 assigns nothing to, with --names-as-is",
       {},
       false,
       true,
       {{"\xC9\xA1.txt", "x"}},
       {"--names-as-is"},
       "not code page 949: code page 949 has no character for the bytes \\xc9\\xa1 at byte 1"},
      {"a name that does not convert back (a tag character glibc drops)",
       {},
       false,
       true,
       {{"config.txt", "1"}, {"config\U000E0041.txt", "2"}},
       {},
       "the character '\U000E0041' (U+E0041) is dropped on the way to code page 949"},
      {"one name written composed and decomposed",
       {},
       false,
       true,
       {{"\u1106\u1162\u11B8.txt", "nfd"}, {"맵.txt", "nfc"}},
       {},
       "are one name in code page 949 (맵.txt)"},
      {"a character code page 949 cannot hold",
       {},
       false,
       true,
       {{"café.txt", "x"}},
       {},
       "the character 'é' (U+00E9) cannot be written in code page 949"},
      {"a plain name beginning with \"!\"",
       {},
       false,
       true,
       {{"a.txt", "x"}},
       {"--plain", "{dir}/extra/!notes.txt"},
       "!notes.txt: names beginning with \"!\" are kept"},
      {"a package file named as the removal list",
       {},
       false,
       true,
       {{"!Removed", "x"}},
       {},
       "the client writes the patch's own !removed in the game folder under this name"},
      {"a signed name sorting before the manifest",
       {},
       false,
       true,
       {{"a.txt", "x"}},
       {"--plain", "{dir}/extra/ early.txt", "--sign-key", "{key}"},
       "would be served before the manifest"},
      {"a plain name sorting before the removal list",
       {{"a.txt", "1"}, {"gone.txt", "g"}},
       false,
       false,
       {{"a.txt", "2"}},
       {"--since", "{since}", "--plain", "{dir}/extra/ early.txt"},
       "would be served before the removal list !removed"},
      {"--base without a key", {}, false, true, {{"a.txt", "x"}}, {"--base"}, "--base marks a signed patch"},
      {"--base with --since",
       {{"a.txt", "1"}},
       false,
       false,
       {{"a.txt", "2"}},
       {"--base", "--sign-key", "{key}", "--since", "{since}"},
       "--base publishes the whole tree"},
      {"--keep-removed without --since",
       {},
       false,
       true,
       {{"a.txt", "x"}},
       {"--keep-removed"},
       "--keep-removed goes with --since"},
  };
  WriteTree(dir / "extra", {{"!notes.txt", "n"}, {" early.txt", "e"}});
  int row = 0;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    std::string tag = std::to_string(++row);
    fs::path root = dir / ("root" + tag), before = dir / ("before" + tag), after = dir / ("after" + tag);
    fs::create_directories(root);
    fs::create_directories(before);
    WriteTree(before, c.before);
    WriteTree(after, c.after);
    if (c.beforePublished && !c.before.empty()) {
      std::vector<std::string> first = {"publish", root.string(), before.string()};
      if (c.beforeSigned) first.insert(first.end(), {"--sign-key", secret});
      ProgramResult r = Kespack(first);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    std::vector<std::string> args = {"publish", root.string(), after.string()};
    for (std::string a : c.args) {
      if (a == "{since}") a = before.string();
      if (a == "{key}") a = secret;
      if (a.starts_with("{dir}")) a = dir.string() + a.substr(5);
      args.push_back(a);
    }
    auto was = Snapshot(root);
    ProgramResult r = Kespack(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(root), was);
  }
}

// A damaged earlier package cannot be checked against, but must not lock the operator out.
TEST_F(KespackRefusalTest, ADamagedEarlierPatchIsWarnedAboutNotALockOut) {
  fs::path root = dir / "root";
  WriteTree(root, {{"1/patch1.kgz", "not a package"}});
  WriteTree(dir / "src", {{"a.txt", "a"}});
  ProgramResult r = Kespack({"publish", root.string(), (dir / "src").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: patch 1: the package patch1.kgz cannot be read"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(root / "2/patch2.kgz"));
}

TEST_F(KespackRefusalTest, DecomposedHangulIsPublishedComposedAndSaysSo) {
  fs::path root = dir / "root";
  fs::create_directories(root);
  // "맵/데이터.txt" as macOS writes it: conjoining jamo.
  WriteTree(dir / "src", {{"\u1106\u1162\u11B8/\u1103\u1166\u110B\u1175\u1110\u1165.txt", "x"}});
  ProgramResult r = Kespack({"publish", root.string(), (dir / "src").string(), "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 names of "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("are Hangul in decomposed form (NFD, as macOS writes names) and are packed composed (NFC)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("    f 맵\\데이터.txt\n"), std::string::npos) << r.out;
}

TEST_F(KespackRefusalTest, RemovedFilesOfASignedPatchAreInItsManifestAndStatusProvesTheRoot) {
  fs::path root = dir / "root";
  fs::create_directories(root);
  WriteTree(dir / "v1", {{"data/a.txt", "a"}, {"old/x.txt", "x"}, {"맵.dat", "m"}});
  WriteTree(dir / "v2", {{"data/a.txt", "a2"}, {"맵.dat", "m"}});
  ASSERT_EQ(Kespack({"publish", root.string(), (dir / "v1").string(), "--sign-key", secret}).status, 0);
  ProgramResult r = Kespack(
      {"publish", root.string(), (dir / "v2").string(), "--since", (dir / "v1").string(), "--sign-key", secret});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadWhole(root / "2" / protocol::kRemovalListName), "kespatch removed 1\nf old\\x.txt\nd old\n");
  protocol::Manifest manifest;
  size_t signedBytes = 0;
  protocol::ManifestSignature signature{};
  const char* why = nullptr;
  ASSERT_TRUE(
      protocol::ParseManifest(ReadWhole(root / "2" / protocol::kManifestName), manifest, signedBytes, signature, &why))
      << why;
  EXPECT_NE(protocol::FindManifestEntry(manifest, protocol::kRemovalListName), nullptr);
  EXPECT_EQ(manifest.follows, 1);

  const std::string key = (dir / "keys/public.pem").string();
  ProgramResult clean = Kespack({"status", root.string(), "--public-key", key});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_NE(clean.out.find("patch 2: 3 files, "), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find(", signed\n"), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find("0 problems"), std::string::npos) << clean.out;

  // What a copy by hand between servers does, each a problem a keyed client would meet.
  ASSERT_EQ(Kespack({"keygen", "--out", (dir / "other").string()}).status, 0);
  std::ofstream(root / "1/patch1.kgz", std::ios::app) << "x";
  WriteTree(root, {{"2/extra.txt", "not listed"}, {"3/late.txt", "unsigned"}});
  WriteTree(root, {{std::string("2/") + protocol::kRemovalListName, "kespatch removed 1\nf ..\\x\n"}});
  for (const auto& [args, problems] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"--public-key", key},
            {"patch 1: patch1.kgz has ", "bytes, its manifest says",
             "patch 2: extra.txt is in the patch folder but not in its manifest",
             "patch 2: !removed has 26 bytes, its manifest says 37",
             "patch 2: !removed names ..\\x: name the client refuses (dot component), which the client will not delete",
             "patch 3 is not signed, but patch 2 before it is"}},
           {{"--public-key", (dir / "other/public.pem").string()},
            {"patch 1: !manifest is not signed by the publisher's key given"}}}) {
    std::vector<std::string> argv = {"status", root.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult troubled = Kespack(argv);
    EXPECT_EQ(troubled.status, 1);
    for (const std::string& p : problems)
      EXPECT_NE(troubled.out.find(p), std::string::npos) << p << " in\n" << troubled.out;
  }

  // A patch moved to another number, without the one before it: its manifest names
  // another patch and follows one the root lacks.
  fs::rename(root / "3", dir / "three");
  fs::rename(root / "1", dir / "one");
  fs::rename(root / "2", root / "5");
  ProgramResult moved = Kespack({"status", root.string(), "--json"});
  EXPECT_EQ(moved.status, 1);
  WriteTree(dir, {{"check.py",
                   "import json,sys\nd=json.load(open(sys.argv[1],encoding='utf-8'))\n"
                   "p={x['number']:x for x in d['patches']}\n"
                   "assert list(p)==[5] and p[5]['signed'] and not p[5]['base'], p\n"
                   "assert any('is the manifest of patch 2' in x for x in d['problems']), d\n"
                   "assert any('follows patch 1, but the root\\'s patch before it is none' in x\n"
                   "           for x in d['problems']), d\n"},
                  {"out.json", moved.out}});
  ProgramResult checked = RunProgram({"/usr/bin/python3", (dir / "check.py").string(), (dir / "out.json").string()});
  EXPECT_EQ(checked.status, 0) << moved.out << checked.err;
}

// Every byte pair against glibc's decoder: the one rule of the loader, kespack and the
// clients is code page 949 as it is decoded, not its byte structure.
TEST(Cp949Rule, APairIsTextExactlyWhenCodePage949DecodesIt) {
  iconv_t cd = iconv_open("UTF-16LE", "CP949");
  ASSERT_NE(reinterpret_cast<std::intptr_t>(cd), -1);
  int assigned = 0;
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 0; trail <= 0xFF; ++trail) {
      char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      char out[8];
      char* src = in;
      char* dst = out;
      size_t srcLeft = 2, dstLeft = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      bool decodes = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1) && srcLeft == 0 &&
                     dstLeft == sizeof out - 2;
      bool rule = protocol::IsCp949Pair(static_cast<uint8_t>(lead), static_cast<uint8_t>(trail));
      EXPECT_EQ(rule, decodes) << std::hex << lead << " " << trail;
      assigned += rule;
    }
  }
  iconv_close(cd);
  EXPECT_EQ(assigned, 17048);
}

TEST(Cp949Rule, WindowsNameKeyIgnoresCaseAsWindowsDoes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Data\\a.txt", "data\\A.TXT", true}, {"\xA3\xE1", "\xA3\xC1", true},  // full-width a, A
      {"\xA5\xA1", "\xA5\xB0", true},                                        // small and capital Roman numeral one
      {"\xA5\xF8", "\xA5\xD8", true},                                        // omega
      {"\xAC\xD7", "\xAC\xA7", true},                                        // Cyrillic yo
      {"\xA9\xA1", "\xA8\xA1", true},                                        // ae
      {"\xA9\xA2", "\xA8\xA2", false},  // d with stroke has no capital in code page 949; Eth is another letter
      {"\xA8\xCD", "\xA8\xCE", false},  // circled a and b: no capitals in code page 949 at all
      {"\xB8\xCA", "\xB8\xCA", true},   // Hangul has no case
      {"\xB0\xE1", "\xB0\xC1", false},  // Hangul syllables whose trail bytes differ by 0x20
      {"\x81\x61", "\x81\x41", false},  // extension syllables with ASCII-letter trail bytes
  };
  for (const Case& c : cases)
    EXPECT_EQ(protocol::WindowsNameKey(c.a) == protocol::WindowsNameKey(c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
