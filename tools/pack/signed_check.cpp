// The signed patches of a root against their manifests.
#include "signed_check.h"

#include <fstream>
#include <map>
#include <sstream>

#include "protocol/manifest_format.h"
#include "protocol/package_format.h"
#include "text.h"

namespace pack {

namespace fs = std::filesystem;

namespace {

// Every regular file below folder by wire name ("\" separators), as the server serves them.
void ListFiles(const fs::path& folder, const std::string& wire, std::map<std::string, fs::path>& files) {
  // The error_code overloads keep the walk from throwing: a folder that cannot be opened or
  // advanced ends the loop with the names gathered so far.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = wire.empty() ? it->path().filename().string() : wire + "\\" + it->path().filename().string();
    std::error_code sec;
    // symlink_status does not follow links, so a symbolic link is neither a folder nor a regular
    // file here and is left out. A link pointing back up the tree therefore cannot make the
    // recursion endless.
    fs::file_status status = it->symlink_status(sec);
    if (fs::is_directory(status)) {
      // The name so far becomes the prefix one level down: file b.txt in folder a is stored as
      // "a\b.txt", the form the manifest's entries are looked up by.
      ListFiles(it->path(), name, files);
    } else if (fs::is_regular_file(status)) {
      files[name] = it->path();
    }
  }
}

}  // namespace

// The size and SHA-256 of a file; false when it cannot be read or reaches 2 GiB.
bool HashWhole(const fs::path& path, uint32_t& size, port::Sha256Digest& digest) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  port::Sha256 sha;
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  // The last read usually comes up short and sets eof and fail together, but gcount still tells
  // how many bytes arrived, so they are hashed before the loop condition ends it. An empty file
  // makes one pass with 0 bytes.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = in.gcount();
    sha.Update(buffer.data(), static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
  }
  // Reaching the end also sets failbit, so only bad() tells a real read error. The limit is tested
  // on the 64-bit total, before the cast to 32 bits could cut it.
  if (in.bad() || total >= package::kSizeLimit) return false;
  size = static_cast<uint32_t>(total);
  return sha.Final(digest);
}

// Works by elimination: the folder is listed into a map, the manifest and then each entry it names
// are struck out, and whatever remains is unlisted. Problems add up so that one run reports them
// together; only a manifest too long or unparseable returns early, since there is then nothing to
// compare the files with.
PatchSigning CheckPatchSigning(const fs::path& folder, int32_t number, int32_t previous, const uint8_t* key) {
  PatchSigning result;
  std::map<std::string, fs::path> files;
  ListFiles(folder, "", files);
  auto manifestFile = files.find(protocol::kManifestName);
  // An unsigned patch is no problem in itself. It returns with an empty list, and the caller, who
  // knows the earlier patches, decides whether it may be unsigned.
  if (manifestFile == files.end()) return result;
  result.isSigned = true;
  std::string where = "patch " + std::to_string(number) + ": ";
  auto problem = [&](const std::string& text) { result.problems.push_back(where + text); };

  std::ifstream in(manifestFile->second, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string text = bytes.str();
  // The manifest does not list itself, so it must leave the map or the last loop would report it
  // as unlisted. The iterator is invalid from here on, which is why the file is opened first.
  files.erase(manifestFile);
  protocol::Manifest manifest;
  size_t signedBytes = 0;
  protocol::ManifestSignature signature{};
  const char* why = nullptr;
  if (text.size() > protocol::kMaxManifestBytes) {
    problem(std::string(protocol::kManifestName) +
            " is longer than the 1 MiB a client reads; keyed clients refuse "
            "the patch");
    return result;
  }
  if (!protocol::ParseManifest(text, manifest, signedBytes, signature, &why)) {
    problem(std::string(protocol::kManifestName) + " is no manifest a client reads (" + (why ? why : "malformed") +
            "); keyed clients refuse the patch");
    return result;
  }
  result.base = manifest.base;
  if (manifest.patch != number)
    problem(std::string(protocol::kManifestName) + " is the manifest of patch " + std::to_string(manifest.patch) +
            "; keyed clients refuse it here");
  // previous is the patch before this one in the root, not number - 1: in a root of 3 and 5, the
  // manifest of 5 must follow 3. For the first patch previous is 0, so a manifest that is not a
  // base must then follow 0.
  if (!manifest.base && manifest.follows != previous)
    problem(std::string(protocol::kManifestName) + " follows patch " + std::to_string(manifest.follows) +
            ", but the root's patch before it is " +
            (previous == 0 ? std::string("none (0)") : std::to_string(previous)) +
            "; keyed clients refuse it, as it would skip a patch");
  // The signature covers only the first signedBytes bytes of the text, as the parser measured
  // them, so the raw bytes are verified and not a rebuilt manifest.
  if (key != nullptr && !port::VerifyP256(key, text.data(), signedBytes, signature.data()))
    problem(std::string(protocol::kManifestName) +
            " is not signed by the publisher's key given; keyed clients refuse the patch");
  for (const protocol::ManifestEntry& entry : manifest.files) {
    auto file = files.find(entry.name);
    if (file == files.end()) {
      problem(entry.name + " is listed in the manifest but not in the patch folder");
      continue;
    }
    uint32_t size = 0;
    port::Sha256Digest digest{};
    if (!HashWhole(file->second, size, digest)) {
      problem(entry.name + " cannot be read");
    } else if (size != entry.size) {
      problem(entry.name + " has " + std::to_string(size) + " bytes, its manifest says " + std::to_string(entry.size) +
              "; keyed clients refuse it");
    } else if (digest != entry.sha256) {
      problem(entry.name +
              " is not the file its manifest lists (another SHA-256); keyed clients "
              "refuse it");
    }
    // Struck out whether or not it matched, so that a file with a wrong size or hash is not
    // reported a second time as unlisted.
    files.erase(file);
  }
  for (const auto& [name, path] : files)
    problem(name + " is in the patch folder but not in its manifest; keyed clients refuse it");
  return result;
}

std::string UnsignedAfterSigned(int32_t number, int32_t lastSigned) {
  return "patch " + std::to_string(number) + " is not signed, but patch " + std::to_string(lastSigned) +
         " before it is: every client built with the publisher's key refuses it (\"This patch is not from the "
         "publisher\") and stays at the patch it has for good";
}

}  // namespace pack
