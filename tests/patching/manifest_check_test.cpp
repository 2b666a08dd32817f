// The patch manifest: its strict text format, and the checks of a run with a publisher key
// (manifest first, every file against it, patch numbers, completeness). The signature
// itself is replaced here by a stand-in that accepts a marked signature of the exact
// signed bytes; the platform's check has its own test in tests/port.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "patching/manifest_check.h"
#include "protocol/manifest_format.h"
#include "protocol/removal_list.h"

namespace {

using protocol::Manifest;
using protocol::ManifestEntry;

// Sets each byte of the digest to fill, so two digests are equal exactly when their fills are. In
// hex it reads as one repeated pair: 0x22 gives 64 times the digit 2, which the format test
// searches for.
port::Sha256Digest DigestOf(uint8_t fill) {
  port::Sha256Digest d;
  d.fill(fill);
  return d;
}

// A negative follows stands for the patch just before: Sample(7) follows 6, while Sample(5, 2)
// follows 2 and so leaves a gap. The .kgz name changes with the patch number; data\news.txt is in
// every sample, so the same name comes up in successive patches.
Manifest Sample(int32_t patch, int32_t follows = -1) {
  Manifest m;
  m.patch = patch;
  m.follows = follows < 0 ? patch - 1 : follows;
  // Listed against byte order on purpose of the tests: "patch..." stands before "data\...", so
  // only a writer that sorts can give the order the format test expects.
  m.files = {{"patch" + std::to_string(patch) + ".kgz", 1000, DigestOf(0x11)}, {"data\\news.txt", 17, DigestOf(0x22)}};
  return m;
}

// The stand-in signer: the FNV-1a hash of the signed part in the signature's first four
// bytes, the rest 0xA5. The stand-in verifier accepts exactly that, so a signature over
// other bytes fails as a real one would.
protocol::ManifestSignature StandInSignature(const void* message, size_t size) {
  // The xor comes before the multiplication, as FNV-1a has it, and the unsigned product wraps
  // modulo 2^32. One changed byte of the message therefore changes the hash.
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ static_cast<const uint8_t*>(message)[i]) * 16777619u;
  protocol::ManifestSignature s;
  s.fill(0xA5);
  // Lowest byte first: a hash of 0x01020304 would be stored as 04 03 02 01. The other bytes of the
  // signature keep the 0xA5 fill.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<uint8_t>(h >> (8 * i));
  return s;
}

// Takes the body alone. The signature line cannot be part of what is signed, since it is made from
// the result.
protocol::ManifestSignature StandInSign(const std::string& body) { return StandInSignature(body.data(), body.size()); }

// Holds the message of the latest StandInVerify call, also when that call refused it. It is shared
// by all tests here and not reset between them, so read it right after the check it belongs to.
std::string lastVerified;

// The key in the first parameter is ignored, so a refusal here comes from the message or the
// signature. The signature pointer must reach as many bytes as a ManifestSignature has, because
// the comparison reads them up to the first difference.
bool StandInVerify(const uint8_t*, const void* message, size_t size, const uint8_t* signature) {
  lastVerified.assign(static_cast<const char*>(message), size);
  protocol::ManifestSignature expected = StandInSignature(message, size);
  return std::equal(expected.begin(), expected.end(), signature);
}

// Gives a whole manifest text as a server would send it: the body, then the signature line over
// exactly that body. Tests that need a changed text alter the result afterwards, which leaves the
// old signature in place.
std::string Signed(const Manifest& m) {
  std::string body = protocol::FormatManifestBody(m);
  return body + protocol::FormatSignatureLine(StandInSign(body));
}

// Writes a manifest whose files are out of order, checks the text piece by piece, then parses it
// and expects the sorted order back, not the order of Sample.
TEST(ManifestFormat, WritesSortedLinesAndReadsThemBack) {
  std::string text = Signed(Sample(7));
  std::string body = protocol::FormatManifestBody(Sample(7));
  // The three header lines take 20 + 8 + 10 = 38 bytes, newlines included, so the comparison stops
  // just before the first file line.
  EXPECT_EQ(body.substr(0, 38), "kespatch manifest 2\npatch 7\nfollows 6\n");
  // Byte order: "data\..." before "patch7.kgz".
  EXPECT_LT(body.find("data\\news.txt"), body.find("patch7.kgz"));
  // A file line is the hash in 64 lowercase hex digits, the size and the name, with one blank
  // between them. The name comes last.
  EXPECT_NE(body.find(std::string(64, '2') + " 17 data\\news.txt\n"), std::string::npos);

  Manifest read;
  size_t signedBytes = 0;
  protocol::ManifestSignature signature{};
  const char* why = nullptr;
  ASSERT_TRUE(protocol::ParseManifest(text, read, signedBytes, signature, &why)) << why;
  // signedBytes counts the bytes before the signature line. A verifier has to be given that prefix
  // of the text and not the whole of it, or a genuine signature would fail.
  EXPECT_EQ(signedBytes, body.size());
  EXPECT_EQ(signature, StandInSign(body));
  EXPECT_EQ(read.patch, 7);
  ASSERT_EQ(read.files.size(), 2u);
  EXPECT_EQ(read.files[0].name, "data\\news.txt");
  EXPECT_EQ(read.files[0].size, 17u);
  EXPECT_EQ(read.files[0].sha256, DigestOf(0x22));
  // Compares addresses: the result points into read.files, so it is valid only as long as that
  // vector is left unchanged. The next line shows that a name has to match in full, a prefix finds
  // nothing.
  EXPECT_EQ(protocol::FindManifestEntry(read, "patch7.kgz"), &read.files[1]);
  EXPECT_EQ(protocol::FindManifestEntry(read, "patch7"), nullptr);
}

// The writer reports a refusal by an empty string, which cannot be mistaken for a manifest because
// a written body starts with its magic line. 0x80000000 is 2147483648, one above the largest size
// the reader takes.
TEST(ManifestFormat, RefusesToWriteWhatItCouldNotReadBack) {
  struct Case {
    const char* what;
    Manifest m;
  } cases[] = {
      {"patch 0", {0, {}}},
      {"empty name", {1, {{"", 1, {}}}}},
      {"newline in a name", {1, {{"a\nb", 1, {}}}}},
      {"the manifest's own name", {1, {{protocol::kManifestName, 1, {}}}}},
      {"a name twice", {1, {{"a", 1, {}}, {"a", 2, {}}}}},
      {"2 GiB", {1, {{"a", 0x80000000u, {}}}}},
      {"256-byte name", {1, {{std::string(256, 'a'), 1, {}}}}},
  };
  // The patch 1 cases differ from the accepted manifest below only in their file entries, so it is
  // the entry that gets them refused.
  for (const Case& c : cases) EXPECT_EQ(protocol::FormatManifestBody(c.m), "") << c.what;
  EXPECT_NE(protocol::FormatManifestBody({1, {}}), "");  // a patch of no other file
}

// Each text breaks one rule of the format and must be refused with a reason. The strictness leaves
// one spelling for a number or a hash: "03" for 3 or an uppercase hash is an error, not a variant.
TEST(ManifestFormat, ReadsStrictly) {
  // A complete, acceptable text. The cases near the end of the table spoil it only by cutting its
  // last byte or adding bytes behind it.
  const std::string good = Signed(Sample(3));
  const std::string hash(64, 'a');
  // Well formed but signed by nobody: 128 hex digits for 64 bytes. ParseManifest judges the form
  // only, as the accepted text at the end of this test shows; whether the signature is genuine is
  // decided by the verifier given to ManifestCheck.
  const std::string sig = "signature " + std::string(128, 'b') + "\n";
  // A correct header, so that the cases built on it fail for the file line or signature line that
  // comes after it.
  const std::string head = "kespatch manifest 2\npatch 3\nfollows 2\n";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"other magic", "kespatch manifest 3\npatch 3\nfollows 2\n" + sig},
      {"version 2 without its follows line", "kespatch manifest 2\npatch 3\n" + sig},
      {"follows its own patch", "kespatch manifest 2\npatch 3\nfollows 3\n" + sig},
      {"follows a later patch", "kespatch manifest 2\npatch 3\nfollows 4\n" + sig},
      {"follows with a leading zero", "kespatch manifest 2\npatch 3\nfollows 02\n" + sig},
      {"follows something else", "kespatch manifest 2\npatch 3\nfollows base\n" + sig},
      {"CRLF", "kespatch manifest 1\r\npatch 3\r\n" + sig},
      {"patch 0", "kespatch manifest 1\npatch 0\n" + sig},
      {"patch with a leading zero", "kespatch manifest 1\npatch 03\n" + sig},
      {"patch above 2147483647", "kespatch manifest 1\npatch 2147483648\n" + sig},
      {"uppercase hash", head + std::string(64, 'A') + " 1 a\n" + sig},
      {"short hash", head + std::string(63, 'a') + " 1 a\n" + sig},
      {"size with a leading zero", head + hash + " 01 a\n" + sig},
      {"size of 2 GiB", head + hash + " 2147483648 a\n" + sig},
      {"two blanks", head + hash + "  1 a\n" + sig},
      {"empty name", head + hash + " 1 \n" + sig},
      {"control byte in a name", head + hash + " 1 a\tb\n" + sig},
      {"names out of order", head + hash + " 1 b\n" + hash + " 1 a\n" + sig},
      {"a name twice", head + hash + " 1 a\n" + hash + " 1 a\n" + sig},
      {"no signature", head + hash + " 1 a\n"},
      {"short signature", head + "signature " + std::string(126, 'b') + "\n"},
      {"no newline at the end", good.substr(0, good.size() - 1)},
      {"bytes after the signature", good + "x"},
      {"a second signature line", good + sig},
      {"too large", std::string(protocol::kMaxManifestBytes + 1, 'a')},
  };
  for (const Case& c : cases) {
    Manifest m;
    size_t signedBytes = 0;
    protocol::ManifestSignature s{};
    const char* why = nullptr;
    EXPECT_FALSE(protocol::ParseManifest(c.text, m, signedBytes, s, &why)) << c.what;
    EXPECT_NE(why, nullptr) << c.what;
  }
  // The largest numbers that are allowed.
  Manifest m;
  size_t signedBytes = 0;
  protocol::ManifestSignature s{};
  // Also the counterpart to the table: the same hash and signature line are accepted here, so they
  // were not what got the cases refused. The limit is 2^31 - 1 for patch and size alike, and a
  // caller that wants no reason may pass nullptr.
  EXPECT_TRUE(protocol::ParseManifest(
      "kespatch manifest 2\npatch 2147483647\nfollows 2147483646\n" + hash + " 2147483647 a\n" + sig, m, signedBytes, s,
      nullptr));
  EXPECT_EQ(m.follows, 2147483646);
}

// A base and the first patch both read back with follows 0, so follows alone cannot tell them
// apart; code that cares has to look at base. Version 1 has no follows line and gets patch - 1,
// here 5 - 1 = 4.
TEST(ManifestFormat, NamesThePatchItFollows) {
  const std::string sig = "signature " + std::string(128, 'b') + "\n";
  struct Case {
    const char* what;
    std::string text;
    int32_t follows;
    bool base;
    int version;
  } cases[] = {
      {"follows the patch before", "kespatch manifest 2\npatch 5\nfollows 4\n", 4, false, 2},
      {"follows an earlier patch (a gap in the root)", "kespatch manifest 2\npatch 5\nfollows 2\n", 2, false, 2},
      {"the first patch", "kespatch manifest 2\npatch 1\nfollows 0\n", 0, false, 2},
      {"a base", "kespatch manifest 2\npatch 5\nfollows none\n", 0, true, 2},
      {"version 1 follows the patch before its own", "kespatch manifest 1\npatch 5\n", 4, false, 1},
  };
  for (const Case& c : cases) {
    Manifest m;
    size_t signedBytes = 0;
    protocol::ManifestSignature s{};
    const char* why = nullptr;
    ASSERT_TRUE(protocol::ParseManifest(c.text + sig, m, signedBytes, s, &why)) << c.what << ": " << why;
    EXPECT_EQ(m.follows, c.follows) << c.what;
    EXPECT_EQ(m.base, c.base) << c.what;
    EXPECT_EQ(m.version, c.version) << c.what;
    EXPECT_EQ(signedBytes, c.text.size()) << c.what;
    // For version 2 the writer has to give back the very bytes that were read, or a signature over
    // the old text would not fit the rewritten one.
    if (c.version == 2) {
      EXPECT_EQ(protocol::FormatManifestBody(m), c.text) << c.what;
    }
  }
  // The writer keeps the rule the reader enforces: a patch follows a lower number than its own.
  // With patch 3 following 3 the result is the empty string of a refusal.
  Manifest wrong{3, {}};
  wrong.follows = 3;
  EXPECT_EQ(protocol::FormatManifestBody(wrong), "");
}

// The content plays no part, because StandInVerify ignores the key. Handing over a key is what
// sets the fixture's check apart from the default-made one that is not enabled.
const uint8_t kKey[65] = {0x04};

// The members are public because the step table's lambdas reach them through a ManifestCheckTest
// reference, which a derived test class may not do with protected members. The helpers make the
// calls in the order of a run: header first, then the manifest's text or the file's end.
class ManifestCheckTest : public testing::Test {
 public:
  ManifestCheck check{kKey, StandInVerify};
  const char* why = nullptr;
  bool isManifest = false;

  // The run starts at patch 0, so the first manifest that fits is that of patch 1, which follows
  // 0.
  void SetUp() override { check.Start(0); }

  // The manifest of m arrives whole for patch headerPatch.
  bool TakeManifest(int32_t headerPatch, const std::string& text) {
    // headerPatch is the number the server announces, and the text carries its own signed one.
    // They are passed separately so that a test can let them differ.
    if (!check.OnFileHeader(headerPatch, protocol::kManifestName, static_cast<uint32_t>(text.size()), isManifest, &why))
      return false;
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // bool cannot do.
    EXPECT_TRUE(isManifest);
    return check.OnManifest(headerPatch, text, &why);
  }
  // fill stands for the content received: 0x12 where the manifest lists 0x11 is a file of the
  // right name and size with other bytes. The result is false from the first call that refuses,
  // with why set by it.
  bool TakeFile(int32_t patch, const std::string& name, uint32_t size, uint8_t fill) {
    if (!check.OnFileHeader(patch, name, size, isManifest, &why)) return false;
    EXPECT_FALSE(isManifest);
    return check.OnFileEnd(name, size, DigestOf(fill), &why);
  }
};

TEST_F(ManifestCheckTest, WithoutAKeyNothingIsChecked) {
  ManifestCheck none;
  EXPECT_FALSE(none.Enabled());
  EXPECT_TRUE(check.Enabled());
}

// Patch 2 follows 1 and can begin only because both files of patch 1 have come. The last call then
// confirms that patch 2 is complete as well.
TEST_F(ManifestCheckTest, ASignedRunOfTwoPatchesPasses) {
  ASSERT_TRUE(TakeManifest(1, Signed(Sample(1)))) << why;
  EXPECT_EQ(lastVerified, protocol::FormatManifestBody(Sample(1)));  // the signed part, exactly
  ASSERT_TRUE(TakeFile(1, "data\\news.txt", 17, 0x22)) << why;
  ASSERT_TRUE(TakeFile(1, "patch1.kgz", 1000, 0x11)) << why;
  ASSERT_TRUE(TakeManifest(2, Signed(Sample(2)))) << why;
  ASSERT_TRUE(TakeFile(2, "patch2.kgz", 1000, 0x11)) << why;
  ASSERT_TRUE(TakeFile(2, "data\\news.txt", 17, 0x22)) << why;  // any order within the patch
  EXPECT_TRUE(check.OnPatchDone(&why)) << why;
}

// Start was called but no manifest came, as when the player already has the newest patch. The end
// of the list must not be taken for a missing manifest.
TEST_F(ManifestCheckTest, AnUpToDateRunHasNothingToCheck) { EXPECT_TRUE(check.OnPatchDone(&why)); }

TEST_F(ManifestCheckTest, RefusesWhatTheManifestDoesNotVouchFor) {
  const std::string one = Signed(Sample(1));
  std::string forged = one;
  // One byte before the name is the blank, two before is the last digit of the size, so 1000 turns
  // into 1001. The text still parses and names the right patch; the signature no longer fits it.
  forged[forged.find("patch1.kgz") - 2] = '1';  // "1000" -> "1010": the signed part changed
  ASSERT_NE(forged, one);
  // Properly signed, so a step that sends it is not refused for its signature.
  std::string otherPatch = Signed(Sample(2));

  struct Step {
    const char* what;
    bool (*run)(ManifestCheckTest& t, const std::string& one, const std::string& forged, const std::string& other);
  } steps[] = {
      {"a file before any manifest", [](ManifestCheckTest& t, const std::string&, const std::string&,
                                        const std::string&) { return t.TakeFile(1, "patch1.kgz", 1000, 0x11); }},
      {"a changed manifest", [](ManifestCheckTest& t, const std::string&, const std::string& f,
                                const std::string&) { return t.TakeManifest(1, f); }},
      {"the manifest of another patch", [](ManifestCheckTest& t, const std::string&, const std::string&,
                                           const std::string& o) { return t.TakeManifest(1, o); }},
      {"a file not listed",
       [](ManifestCheckTest& t, const std::string& m, const std::string&, const std::string&) {
         // The manifest must be accepted for the step to reach its file; the run of two patches
         // above shows that it is.
         return t.TakeManifest(1, m) && t.TakeFile(1, "kesexe.exe", 1000, 0x11);
       }},
      {"a listed file with other content",
       [](ManifestCheckTest& t, const std::string& m, const std::string&, const std::string&) {
         // Name and size match, and OnFileHeader is given no digest, so the difference can only
         // come out in OnFileEnd, after the content has been received.
         return t.TakeManifest(1, m) && t.TakeFile(1, "patch1.kgz", 1000, 0x12);
       }},
      {"a listed file with another size",
       [](ManifestCheckTest& t, const std::string& m, const std::string&, const std::string&) {
         return t.TakeManifest(1, m) && t.TakeFile(1, "patch1.kgz", 999, 0x11);
       }},
      {"a listed file of another patch number",
       [](ManifestCheckTest& t, const std::string& m, const std::string&, const std::string&) {
         // Only the patch number in the header is wrong. A listed name does not count under any
         // patch but that of the current manifest.
         return t.TakeManifest(1, m) && t.TakeFile(2, "patch1.kgz", 1000, 0x11);
       }},
      {"a file sent twice",
       [](ManifestCheckTest& t, const std::string& m, const std::string&, const std::string&) {
         return t.TakeManifest(1, m) && t.TakeFile(1, "patch1.kgz", 1000, 0x11) &&
                t.TakeFile(1, "patch1.kgz", 1000, 0x11);
       }},
      {"the next patch while this one misses a file",
       [](ManifestCheckTest& t, const std::string& m, const std::string&, const std::string& o) {
         // data\news.txt is still missing. The manifest of patch 2 is signed and follows 1, so
         // nothing else stands in its way.
         return t.TakeManifest(1, m) && t.TakeFile(1, "patch1.kgz", 1000, 0x11) && t.TakeManifest(2, o);
       }},
      {"the end of the list while a file is missing",
       [](ManifestCheckTest& t, const std::string& m, const std::string&, const std::string&) {
         return t.TakeManifest(1, m) && t.TakeFile(1, "patch1.kgz", 1000, 0x11) && t.check.OnPatchDone(&t.why);
       }},
      {"a manifest served twice",
       [](ManifestCheckTest& t, const std::string& m, const std::string&, const std::string&) {
         // Both files have come, so the patch is complete and its manifest is refused for being
         // sent again.
         return t.TakeManifest(1, m) && t.TakeFile(1, "patch1.kgz", 1000, 0x11) &&
                t.TakeFile(1, "data\\news.txt", 17, 0x22) && t.TakeManifest(1, m);
       }},
      {"a manifest too large to take",
       [](ManifestCheckTest& t, const std::string&, const std::string&, const std::string&) {
         // One byte above the limit is refused at the header, before any of the text has to be
         // received.
         return t.check.OnFileHeader(1, protocol::kManifestName, protocol::kMaxManifestBytes + 1, t.isManifest, &t.why);
       }},
  };
  for (const Step& s : steps) {
    // Start drops what the step before left behind, often a half received patch. Clearing why
    // keeps an old reason from passing for the new one.
    check.Start(0);
    why = nullptr;
    EXPECT_FALSE(s.run(*this, one, forged, otherPatch)) << s.what;
    EXPECT_NE(why, nullptr) << s.what;
  }
}

TEST_F(ManifestCheckTest, OnlyPatchesAboveTheReportedOneAreTaken) {
  // A signed patch of the past, sent again, would roll the game back.
  check.Start(5);
  // Both manifests carry fitting signatures. A signature proves who made a patch, not that it is
  // new, so the number has to be compared with the reported one: 5 and 3 are refused at 5, while 6
  // is taken.
  EXPECT_FALSE(TakeManifest(5, Signed(Sample(5))));
  EXPECT_FALSE(TakeManifest(3, Signed(Sample(3))));
  EXPECT_TRUE(TakeManifest(6, Signed(Sample(6)))) << why;
}

TEST_F(ManifestCheckTest, NoSignedPatchCanBeSkipped) {
  // At patch 1, the genuine patch 3 alone (it follows 2) must not be taken: patch 2 would
  // never be sent again once 3 is recorded.
  check.Start(1);
  EXPECT_FALSE(TakeManifest(3, Signed(Sample(3))));
  EXPECT_NE(why, nullptr);
  // On top of the run's previous manifest, and over a gap the publisher made.
  check.Start(1);
  ASSERT_TRUE(TakeManifest(2, Signed(Sample(2)))) << why;
  ASSERT_TRUE(TakeFile(2, "patch2.kgz", 1000, 0x11)) << why;
  ASSERT_TRUE(TakeFile(2, "data\\news.txt", 17, 0x22)) << why;
  // Patch 5 names 2 as its predecessor, and 2 has just been completed in this run. Numbers 3 and 4
  // are thus a gap the signed text itself vouches for, unlike patch 3 above, which names a patch
  // the player lacks.
  EXPECT_TRUE(TakeManifest(5, Signed(Sample(5, 2)))) << why;
  // A base holds the whole tree: it is taken above any patch.
  check.Start(1);
  // Sample leaves follows at 6, which would not fit a player at patch 1; the base flag is what
  // gets this manifest taken.
  Manifest base = Sample(7);
  base.base = true;
  EXPECT_TRUE(TakeManifest(7, Signed(base))) << why;
  check.Start(7);
  EXPECT_FALSE(TakeManifest(7, Signed(base)));  // but never at or below the player's patch
}

}  // namespace

namespace {

// Files are written first in byte order, then folders with the inner ones before those that hold
// them. Someone who works through the list from top to bottom thus empties data\maps of its folder
// old before coming to data\maps, and reaches data last.
TEST(RemovalList, WritesFilesThenFoldersDeepestFirstAndReadsThemBack) {
  using protocol::Removal;
  std::string text = protocol::FormatRemovalList(
      {{true, "data"}, {false, "data\\old.txt"}, {true, "data\\maps\\old"}, {false, "a.txt"}, {true, "data\\maps"}});
  EXPECT_EQ(text, "kespatch removed 1\nf a.txt\nf data\\old.txt\nd data\\maps\\old\nd data\\maps\nd data\n");
  std::vector<Removal> read;
  const char* why = nullptr;
  ASSERT_TRUE(protocol::ParseRemovalList(text, read, &why)) << why;
  ASSERT_EQ(read.size(), 5u);
  EXPECT_FALSE(read[1].folder);
  EXPECT_EQ(read[1].name, "data\\old.txt");
  EXPECT_TRUE(read[4].folder);
  EXPECT_EQ(read[4].name, "data");
  // A list of the magic line alone is valid and means nothing to remove. read still holds five
  // entries from the call before, so this also shows that parsing replaces the content and does
  // not append to it.
  EXPECT_TRUE(protocol::ParseRemovalList("kespatch removed 1\n", read, &why));
  EXPECT_TRUE(read.empty());
}

// The writer answers an empty name, a newline in a name or a name given twice with an empty
// string. The reader refuses the same faults, and also any order the writer would not produce.
TEST(RemovalList, RefusesWhatItWouldNotWrite) {
  EXPECT_EQ(protocol::FormatRemovalList({{false, ""}}), "");
  EXPECT_EQ(protocol::FormatRemovalList({{false, "a\nb"}}), "");
  EXPECT_EQ(protocol::FormatRemovalList({{false, "a"}, {false, "a"}}), "");
  const std::string magic = "kespatch removed 1\n";
  const char* cases[][2] = {
      {"empty", ""},
      {"other magic", "kespatch removed 2\n"},
      {"unknown kind", "kespatch removed 1\nx a\n"},
      {"no blank after the kind", "kespatch removed 1\nfa\n"},
      {"empty name", "kespatch removed 1\nf \n"},
      {"no newline at the end", "kespatch removed 1\nf a"},
      {"CRLF", "kespatch removed 1\r\nf a\r\n"},
      {"folder before a file", "kespatch removed 1\nd a\nf b\n"},
      {"shallow folder before a deep one", "kespatch removed 1\nd a\nd a\\b\n"},
      {"files out of order", "kespatch removed 1\nf b\nf a\n"},
      {"a file twice", "kespatch removed 1\nf a\nf a\n"},
  };
  for (const auto& c : cases) {
    std::vector<protocol::Removal> read;
    const char* why = nullptr;
    // c[0] is the description and c[1] the text. why starts as nullptr for each case, so the check
    // below sees a reason given by this call.
    EXPECT_FALSE(protocol::ParseRemovalList(c[1], read, &why)) << c[0];
    EXPECT_NE(why, nullptr) << c[0];
  }
}

}  // namespace
