// Publishing: makes a folder (and any plain files) the next patch of a patch root. The
// patch is staged in a hidden folder of the root, checked with the server's own loader,
// and renamed to its number in one step, so a server rescanning the root sees the whole
// patch or none of it, and serves every file of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "package.h"

namespace pack {

struct PublishRequest {
  std::filesystem::path root;
  std::optional<std::filesystem::path> source;    // packed into one .kgz
  std::vector<std::filesystem::path> plainFiles;  // put into the patch as they are
  std::optional<std::filesystem::path> notice;    // replaces ROOT/notice.txt
  std::string packageName;                        // of the .kgz, in the locale's encoding; empty: "patch<N>.kgz"
  int level = 6;
  CollectOptions collect;                      // how source is read; namesAsIs also covers plain files' names
  bool noticeAsIs = false;                     // the notice is already code page 949 with its line ends
  std::optional<std::filesystem::path> since;  // only what differs from this tree is packed
  bool unrecorded = false;                     // a patch without a package is allowed
  bool dryRun = false;                         // shows what would be published; changes nothing
  // The publisher's secret.pem: the patch gets its signed manifest (the file
  // protocol::kManifestName), listing every other file with its size and SHA-256.
  std::optional<std::filesystem::path> signKey;
  // The signed patch holds the whole tree and follows nothing (a keyed client takes it
  // above any patch it has); only with signKey, never with since.
  bool base = false;
  // With since: what the older tree holds and source lacks stays on players' disks,
  // instead of being listed in the patch's removal list.
  bool keepRemoved = false;
  // An unsigned patch after a signed one, which every keyed client refuses, is published.
  bool allowUnsigned = false;
};

// The patch number that publishing into root would use: the highest patch folder + 1,
// or 1 in a root without patches. Empty when root cannot be read or is full.
std::optional<int32_t> NextPatchNumber(const std::filesystem::path& root, std::string& error);

// A notice file's bytes as the client shows them: UTF-8 (a byte order mark is dropped)
// converted to code page 949, line feeds as CR LF. False with why set (line and column of
// the first character that does not convert).
bool NoticeText(const std::string& utf8, std::string& cp949, std::string& why);

// Whether name is one of publish's staging folders or files, left in a root by a publish
// that was interrupted (or belonging to one running now).
bool IsStagingName(const std::string& name);
// The signed manifest of the files directly in folder (a patch being published), for
// patch number following patch follows (or nothing, for a base): the whole file's bytes,
// or empty with error set.
std::string MakeSignedManifest(const std::filesystem::path& folder, int32_t number, int32_t follows, bool base,
                               const std::filesystem::path& secretKey, std::string& error);

// Publishes, in stages that each stop it with a text naming what and why: validate the
// request, plan the patch's names (and refuse what a client could not install), show a
// dry run, stage the patch, check it with the server's loader and the signed-patch check,
// commit it by one rename. Reports what it did on out and problems on err. Returns the
// exit status: 0 done, 1 refused or failed (the root is then as it was).
int Publish(const PublishRequest& request, std::ostream& out, std::ostream& err);

}  // namespace pack
