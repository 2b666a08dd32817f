// kespack's publisher key and signed manifests: keygen makes a key pair it never
// overwrites, and publish --sign-key puts first into the patch a manifest that lists every
// other file with its size and SHA-256 under a signature the client's check accepts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "port/signature.h"
#include "protocol/manifest_format.h"
#include "sign.h"
#include "support/temp_folder.h"
#include "tool_fixture.h"

using namespace tooltest;

namespace {

ProgramResult Kespack(std::vector<std::string> args) {
  args.insert(args.begin(), KESPACK_PATH);
  return RunProgram(args);
}

port::Sha256Digest Sha256Of(const std::string& bytes) {
  port::Sha256 sha;
  sha.Update(bytes.data(), bytes.size());
  port::Sha256Digest digest{};
  EXPECT_TRUE(sha.Final(digest));
  return digest;
}

class KespackSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProgramResult made = Kespack({"keygen", "--out", (dir / "keys").string()});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_TRUE(pack::ReadP256PublicKey((dir / "keys/public.pem").c_str(), key));
    WriteTree(dir / "src", {{"data/a.txt", "alpha"}, {"b.txt", "beta"}});
    WriteTree(dir / "plain", {{"news.txt", "kept as received"}});
    fs::create_directories(dir / "root");
  }

  TempFolder temp;
  fs::path dir = temp.Path();
  uint8_t key[port::kP256PublicKeySize] = {};
};

TEST_F(KespackSignTest, KeygenWritesASecretOnlyItsOwnerReadsAndNeverOverwritesIt) {
  struct stat st {};
  ASSERT_EQ(::stat((dir / "keys/secret.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_NE(ReadWhole(dir / "keys/secret.pem").find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(ReadWhole(dir / "keys/public.pem").find("BEGIN PUBLIC KEY"), std::string::npos);

  const std::string secret = ReadWhole(dir / "keys/secret.pem");
  ProgramResult again = Kespack({"keygen", "--out", (dir / "keys").string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(ReadWhole(dir / "keys/secret.pem"), secret);
}

TEST_F(KespackSignTest, EverySignatureVerifiesShortROrSIncluded) {
  // r or s below 2^248 (one signature in 128) must keep its leading zero byte in r||s:
  // signs until both have been seen, verifying every signature.
  const std::string secret = (dir / "keys/secret.pem").string();
  bool shortR = false, shortS = false;
  for (int i = 0; i < 3000 && !(shortR && shortS); ++i) {
    const std::string message = "manifest " + std::to_string(i);
    uint8_t signature[port::kP256SignatureSize];
    ASSERT_TRUE(pack::SignP256(secret.c_str(), message.data(), message.size(), signature));
    ASSERT_TRUE(port::VerifyP256(key, message.data(), message.size(), signature)) << i;
    shortR = shortR || signature[0] == 0;
    shortS = shortS || signature[32] == 0;
  }
  EXPECT_TRUE(shortR && shortS) << "no short r or s in 3000 signatures";
}

TEST_F(KespackSignTest, PublishSignsAManifestOfEveryFileThatTheClientsCheckAccepts) {
  ProgramResult r = Kespack({"publish", (dir / "root").string(), (dir / "src").string(), "--plain",
                             (dir / "plain/news.txt").string(), "--sign-key", (dir / "keys/secret.pem").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text = ReadWhole(dir / "root/1" / protocol::kManifestName);
  protocol::Manifest manifest;
  size_t signedBytes = 0;
  protocol::ManifestSignature signature{};
  const char* why = nullptr;
  ASSERT_TRUE(protocol::ParseManifest(text, manifest, signedBytes, signature, &why)) << why;
  EXPECT_TRUE(port::VerifyP256(key, text.data(), signedBytes, signature.data()));
  EXPECT_EQ(manifest.patch, 1);
  ASSERT_EQ(manifest.files.size(), 2u);
  for (const char* name : {"news.txt", "patch1.kgz"}) {
    const protocol::ManifestEntry* e = protocol::FindManifestEntry(manifest, name);
    ASSERT_NE(e, nullptr) << name;
    const std::string bytes = ReadWhole(dir / "root/1" / name);
    EXPECT_EQ(e->size, bytes.size()) << name;
    EXPECT_EQ(e->sha256, Sha256Of(bytes)) << name;
  }

  EXPECT_EQ(manifest.follows, 0);
  EXPECT_FALSE(manifest.base);

  // The next patch names its own number and follows the root's last; a base follows none.
  r = Kespack(
      {"publish", (dir / "root").string(), (dir / "src").string(), "--sign-key", (dir / "keys/secret.pem").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(protocol::ParseManifest(ReadWhole(dir / "root/2" / protocol::kManifestName), manifest, signedBytes,
                                      signature, &why));
  EXPECT_EQ(manifest.patch, 2);
  EXPECT_EQ(manifest.follows, 1);
  r = Kespack({"publish", (dir / "root").string(), (dir / "src").string(), "--sign-key",
               (dir / "keys/secret.pem").string(), "--base"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(protocol::ParseManifest(ReadWhole(dir / "root/3" / protocol::kManifestName), manifest, signedBytes,
                                      signature, &why));
  EXPECT_TRUE(manifest.base);

  // Unsigned after signed only when asked for, and then with what it does to keyed players.
  r = Kespack({"publish", (dir / "root").string(), (dir / "src").string(), "--allow-unsigned"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("warning: --allow-unsigned: patch 4 would not be signed, but patch 3 is: every client built "
                       "with the publisher's key would refuse it"),
            std::string::npos)
      << r.err;
}

TEST_F(KespackSignTest, PublishRefusesWhatASignedPatchCannotHoldAndLeavesTheRootAlone) {
  WriteTree(dir / "early", {{" early.txt", "served before the manifest"}, {"!a", "also before"}});
  WriteTree(dir / "clash", {{protocol::kManifestName, "not a manifest"}});
  WriteTree(dir / "bad", {{"secret.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}});
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"a name sorting before the manifest", {"--plain", (dir / "early/ early.txt").string()}},
      {"a name sorting before the manifest, after its \"!\"", {"--plain", (dir / "early/!a").string()}},
      {"a plain file named as the manifest", {"--plain", (dir / "clash" / protocol::kManifestName).string()}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"publish", (dir / "root").string(), (dir / "src").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--sign-key", (dir / "keys/secret.pem").string()});
    ProgramResult r = Kespack(args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(protocol::kManifestName), std::string::npos) << c.what << ": " << r.err;
    EXPECT_TRUE(fs::is_empty(dir / "root")) << c.what;
  }
  // A key of another curve, and one protected by a password (never asked for).
  ASSERT_EQ(RunProgram({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out",
                        (dir / "bad/p384.pem").string()})
                .status,
            0);
  ASSERT_EQ(RunProgram({"openssl", "pkcs8", "-topk8", "-in", (dir / "keys/secret.pem").string(), "-passout",
                        "pass:secret", "-out", (dir / "bad/encrypted.pem").string()})
                .status,
            0);
  for (const fs::path& keyFile : {dir / "missing.pem", dir / "keys/public.pem", dir / "bad/secret.pem",
                                  dir / "bad/p384.pem", dir / "bad/encrypted.pem"}) {
    ProgramResult r =
        Kespack({"publish", (dir / "root").string(), (dir / "src").string(), "--sign-key", keyFile.string()});
    EXPECT_EQ(r.status, 1) << keyFile;
    EXPECT_TRUE(fs::is_empty(dir / "root")) << keyFile << ": " << r.err;
  }
}

}  // namespace
