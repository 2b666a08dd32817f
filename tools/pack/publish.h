// Publishing: makes a folder (and any plain files) the next patch of a patch root. The
// patch is written into a hidden folder of the root and renamed to its number in one
// step, so a server rescanning the root sees the whole patch or none of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace pack {

struct PublishRequest {
  std::filesystem::path root;
  std::optional<std::filesystem::path> source;  // packed into one .kgz
  std::vector<std::filesystem::path> plainFiles;  // put into the patch as they are
  std::optional<std::filesystem::path> notice;  // replaces ROOT/notice.txt
  std::string packageName;  // of the .kgz; empty: "patch<N>.kgz"
  int level = 6;
  // The publisher's secret.pem: the patch gets its signed manifest (the file
  // protocol::kManifestName), listing every other file with its size and SHA-256.
  std::optional<std::filesystem::path> signKey;
};

// The patch number that publishing into root would use: the highest patch folder + 1,
// or 1 in a root without patches. Empty when root cannot be read or is full.
std::optional<int32_t> NextPatchNumber(const std::filesystem::path& root, std::string& error);

// The signed manifest of the files directly in folder (a patch being published), for
// patch number: the whole file's bytes, or empty with error set.
std::string MakeSignedManifest(const std::filesystem::path& folder, int32_t number,
                               const std::filesystem::path& secretKey, std::string& error);

// Publishes; reports what it did on out and problems on err. Returns the exit status:
// 0 done, 1 refused or failed (the root is then as it was).
int Publish(const PublishRequest& request, std::ostream& out, std::ostream& err);

}  // namespace pack
