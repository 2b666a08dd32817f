/*
 * Publishes a numbered patch, a notice or both into a patch root, building everything in a staging
 * folder before it becomes visible. Publish drives the stages in order: the request is validated
 * and the notice read, the root is locked, PlanNames settles names and number, Stage writes the
 * files, CheckStaged reads them back as server and client would, and Commit renames them into
 * place. A PublishPlan carries the results from stage to stage. Stages return an empty string for
 * success or the error text, which Stops prints. A dry run ends after planning, without lock or
 * changes.
 */
#include "publish.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <system_error>

#include "encoding.h"
#include "game_names.h"
#include "install/installer.h"
#include "port/signature.h"
#include "protocol/cp949.h"
#include "protocol/manifest_format.h"
#include "protocol/removal_list.h"
#include "protocol/server_packets.h"
#include "publish_stages.h"
#include "sign.h"
#include "signed_check.h"
#include "root/catalogue.h"
#include "source_files.h"
#include "text.h"

namespace pack {

namespace fs = std::filesystem;

namespace {

// Staging folders look like ".publish-7-" followed by 16 hex digits. IsStagingName matches on this
// prefix, so changing it would leave folders made under the old one behind.
constexpr const char* kStagingPrefix = ".publish-";
constexpr const char* kNoticeAsidePrefix = ".notice-";
// Set explicitly on what is staged, so that the result does not depend on the umask of whoever
// publishes.
constexpr auto kFolderMode = fs::perms(0755);
constexpr auto kFileMode = fs::perms(0644);

// Two 32-bit values as 16 hex digits; with the NUL that takes 17 of the 24 bytes.
std::string UniqueSuffix() {
  std::random_device device;
  char text[24];
  std::snprintf(text, sizeof text, "%08x%08x", device(), device());
  return text;
}

// Removes a folder written aside unless it was moved into place.
class AsideFolder {
 public:
  explicit AsideFolder(fs::path path) : path_(std::move(path)) {}
  ~AsideFolder() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  AsideFolder(const AsideFolder&) = delete;
  AsideFolder& operator=(const AsideFolder&) = delete;
  const fs::path& Path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  fs::path path_;
};

// The whole of a regular file (a FIFO or device given by mistake is refused at once).
bool ReadWhole(const fs::path& path, std::string& bytes, std::string& why) {
  SourceFile in;
  if (!in.Open(path, true, why)) return false;
  // The listed size is just a first guess at the buffer, capped so that a huge file does not
  // reserve its full size.
  bytes.assign(static_cast<size_t>(std::min<uint64_t>(in.Size(), protocol::kMaxNoticeText * 4 + 4)), '\0');
  size_t got = 0;
  for (;;) {
    // Grows a full buffer before reading, since a read of 0 bytes would look like end of file. The
    // added 4096 gets an empty buffer going: 0 becomes 4096, then 12288.
    if (got == bytes.size()) bytes.resize(bytes.size() * 2 + 4096);
    long long n = in.Read(bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      why = "cannot be read";
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // Stops at more than 16777216 bytes, so a wrong file is not read to its end. The exact notice
    // limit is tested in ReadNotice, after conversion.
    if (got > (size_t{1} << 24)) {
      why = "far longer than any notice";
      return false;
    }
  }
  bytes.resize(got);
  return true;
}

// Removes the staging folders and notice files an interrupted publish left in root (the
// caller holds the root's lock, so none of them belongs to a publish still running).
bool RemoveStale(const fs::path& root, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  // Paths are collected first and removed afterwards, so the folder does not change under the
  // iterator.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (IsStagingName(it->path().filename().string())) stale.push_back(it->path());
  bool ok = true;
  for (const fs::path& path : stale) {
    std::error_code rec;
    // A failure does not end the loop: the others are still removed, and the false result then
    // makes Publish stop.
    fs::remove_all(path, rec);
    if (rec) {
      err << "kespack publish: cannot remove " << ShownPath(path)
          << ", left by an interrupted publish: " << rec.message() << "\n";
      ok = false;
    } else {
      out << "removed " << ShownPath(path) << ", left by an interrupted publish\n";
    }
  }
  return ok;
}

// Copies a regular file, opened as checked (a FIFO swapped in meanwhile is refused).
bool CopyRegularFile(const fs::path& from, const fs::path& to, std::string& why) {
  SourceFile in;
  if (!in.Open(from, true, why)) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    long long n = in.Read(buffer.data(), buffer.size());
    if (n < 0) {
      why = "read error";
      return false;
    }
    if (n == 0) break;
    out.write(buffer.data(), static_cast<std::streamsize>(n));
  }
  // Closing flushes the stream's buffer, so the state is tested after it. A failed write leaves
  // the stream in error, so this one test covers the writes in the loop too.
  out.close();
  if (!out) why = "cannot write " + ShownPath(to);
  return static_cast<bool>(out);
}

}  // namespace

// Lists what is in folder at the moment of the call, so the patch's other files must be complete
// and the manifest itself not yet written. An entry that is not a regular file, such as a
// subfolder, fails the call. An empty result means failure, with error set.
std::string MakeSignedManifest(const fs::path& folder, int32_t number, int32_t follows, bool base,
                               const fs::path& secretKey, std::string& error) {
  protocol::Manifest manifest;
  manifest.patch = number;
  // A base follows nothing, so whatever number the caller passed is replaced by 0.
  manifest.follows = base ? 0 : follows;
  manifest.base = base;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    protocol::ManifestEntry entry;
    // The name as the server's loader reads it from the patch folder: the wire name.
    entry.name = it->path().filename().string();
    if (!it->is_regular_file(ec) || !HashWhole(it->path(), entry.size, entry.sha256)) {
      error = "cannot read " + ShownPath(it->path());
      return {};
    }
    manifest.files.push_back(std::move(entry));
  }
  if (ec) {
    error = "cannot list " + ShownPath(folder) + ": " + ec.message();
    return {};
  }
  std::string body = protocol::FormatManifestBody(std::move(manifest));
  if (body.empty()) {
    error = "a file of the patch cannot be listed in a manifest";
    return {};
  }
  protocol::ManifestSignature signature{};
  // The signature covers exactly the bytes of body. Its own line is appended afterwards and is not
  // part of what is signed, so body must not change between here and the return.
  if (!SignP256(secretKey.string().c_str(), body.data(), body.size(), signature.data())) {
    error = "cannot sign with " + ShownPath(secretKey);
    return {};
  }
  return body + protocol::FormatSignatureLine(signature);
}

// RemoveStale deletes what matches here, so the test must not match anything a root is meant to
// keep. ".publish-7-00ff" and ".notice-x.tmp" match; "7" and ".notice-x" do not.
bool IsStagingName(const std::string& name) {
  return name.rfind(kStagingPrefix, 0) == 0 ||
         (name.rfind(kNoticeAsidePrefix, 0) == 0 && name.size() > 4 && name.ends_with(".tmp"));
}

// Converts UTF-8 to code page 949 with CR LF line ends. cp949 is changed only once the conversion
// has succeeded; on failure why holds line, column and cause.
bool NoticeText(const std::string& utf8, std::string& cp949, std::string& why) {
  std::string_view text(utf8);
  size_t skipped = 0;
  // A UTF-8 byte order mark is dropped, as it is not part of the text.
  if (text.starts_with("\xEF\xBB\xBF")) skipped = 3;
  std::string converted;
  size_t failedAt = 0;
  if (!Utf8ToCp949(text.substr(skipped), converted, failedAt)) {
    // failedAt counts from after the byte order mark, while positions are worked out in the whole
    // text: a failure at 10 behind a mark is byte 13.
    size_t at = failedAt + skipped;
    TextPosition p = PositionOf(text, at);
    std::string where = "line " + std::to_string(p.line) + ", column " + std::to_string(p.column) + ": ";
    if (at >= text.size() || Utf8SequenceLength(text, at) == 0) {
      why = where + "not UTF-8 (the byte " + EscapeBytes(text.substr(std::min(at, text.size() - 1), 1)) +
            "); write the notice in UTF-8";
    } else {
      why = where + DescribeCharacterAt(text, at, true, "UTF-8") + " cannot be written in code page 949";
    }
    return false;
  }
  cp949.clear();
  cp949.reserve(converted.size() + converted.size() / 16);
  for (size_t i = 0; i < converted.size(); ++i) {
    // Adds a CR just where none is present, so "a\nb\r\n" becomes "a\r\nb\r\n". Going byte by byte
    // works because the second byte of a code page 949 character is 0x41 or higher and so cannot
    // be mistaken for a line end.
    if (converted[i] == '\n' && (i == 0 || converted[i - 1] != '\r')) cp949 += '\r';
    cp949 += converted[i];
  }
  return true;
}

// One more than the highest numbered folder, so gaps are not filled: 1, 2 and 5 give 6, and a root
// without patches gives 1. Files and folders whose names are not patch numbers are ignored.
std::optional<int32_t> NextPatchNumber(const fs::path& root, std::string& error) {
  std::error_code ec;
  int32_t highest = 0;
  fs::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec)) continue;
    if (auto n = patchroot::PatchNumberOfFolder(it->path().filename().string())) highest = std::max(highest, *n);
  }
  if (ec) {
    error = "cannot read " + ShownPath(root) + ": " + ec.message();
    return std::nullopt;
  }
  // highest + 1 would overflow a signed 32-bit integer here.
  if (highest == INT32_MAX) {
    error = ShownPath(root) + " already holds patch 2147483647, the highest number a client can report";
    return std::nullopt;
  }
  return highest + 1;
}

namespace {

constexpr const char* kWho = "kespack publish: ";

// The notice's text as the client shows it, checked.
std::string ReadNotice(const PublishRequest& request, PublishPlan& plan) {
  // Without a notice there is nothing to check, and plan.noticeText stays empty.
  if (!request.notice) return {};
  std::string raw, why;
  std::string where = "the notice " + ShownPath(*request.notice) + ": ";
  if (!ReadWhole(*request.notice, raw, why)) return where + why;
  if (request.noticeAsIs) {
    plan.noticeText = std::move(raw);
  } else if (!NoticeText(raw, plan.noticeText, why)) {
    return where + why;
  }
  // Measured after conversion because the size changes both ways: a Hangul syllable shrinks from
  // three bytes to two, while each bare LF gains a CR.
  if (plan.noticeText.size() > protocol::kMaxNoticeText)
    return "the notice " + ShownPath(*request.notice) + " has " + std::to_string(plan.noticeText.size()) +
           " bytes; at most " + std::to_string(protocol::kMaxNoticeText) +
           " fit into one notice (counted in code page 949 with CR LF line ends)";
  return {};
}

void ShowDryRun(const PublishRequest& request, const PublishPlan& plan, std::ostream& out) {
  if (plan.hasPatch) {
    out << "would publish patch " << plan.number << " in " << ShownPath(request.root / std::to_string(plan.number))
        << ":\n";
    if (request.source) {
      uint64_t folders = 0, files = 0, bytes = 0;
      for (const Entry& e : plan.entries) {
        (e.folder ? folders : files) += 1;
        // Folder entries carry size 0, so adding them does not change the total.
        bytes += e.size;
      }
      out << "  " << ShownCp949(plan.packageName) << ": " << folders << " folders, " << files << " files, " << bytes
          << " bytes\n";
      for (const Entry& e : plan.entries) out << "    " << (e.folder ? 'd' : 'f') << " " << ShownCp949(e.name) << "\n";
    }
    for (const Plain& p : plan.plains) out << "  " << ShownCp949(p.name) << " (plain)\n";
    if (!plan.removalList.empty())
      out << "  " << protocol::kRemovalListName << " (" << plan.removals << " files and folders to remove)\n";
    if (request.signKey)
      out << "  " << protocol::kManifestName << (request.base ? " (signed, a base)" : " (signed)") << "\n";
  }
  if (request.notice) out << "would replace the notice (" << plan.noticeText.size() << " bytes)\n";
  std::error_code ec;
  // Uses the same name test as RemoveStale, so the preview names what a real run would try to
  // delete.
  for (fs::directory_iterator it(request.root, ec), end; !ec && it != end; it.increment(ec))
    if (IsStagingName(it->path().filename().string()))
      out << "would remove " << ShownPath(it->path()) << ", left by an interrupted publish\n";
  out << "dry run: nothing was changed\n";
}

// The result tells whether the bytes were written and the file closed; a failure to set the mode
// does not count.
bool WriteBytes(const fs::path& into, const std::string& bytes) {
  std::ofstream file(into, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  std::error_code ec;
  fs::permissions(into, kFileMode, ec);
  return static_cast<bool>(file);
}

// Writes the patch (STAGING/N) and the notice (STAGING/notice.txt): a patch root of its
// own, which the server's loader reads before anything moves into place.
std::string Stage(const PublishRequest& request, const PublishPlan& plan, const fs::path& staging,
                  std::set<std::string>& staged, std::ostream& out) {
  std::error_code ec;
  std::string error;
  fs::path patch = staging / std::to_string(plan.number);
  if (plan.hasPatch) {
    fs::create_directory(patch, ec);
    fs::permissions(patch, kFolderMode, ec);
    // One test covers both calls: if the folder could not be created, setting its permissions
    // fails as well and ec holds an error.
    if (ec) return "cannot create " + ShownPath(patch) + ": " + ec.message();
    if (request.source) {
      out << "packing " << ShownPath(*request.source) << " (" << plan.entries.size() << " entries)\n";
      auto last = std::chrono::steady_clock::now();
      auto progress = [&](uint64_t files, uint64_t bytes) {
        auto now = std::chrono::steady_clock::now();
        // At most one line a second, however many small files go by. The shift turns bytes into
        // whole MiB, so 5242880 prints as 5.
        if (now - last < std::chrono::seconds(1)) return;
        last = now;
        out << "  " << files << " files, " << (bytes >> 20) << " MiB so far" << std::endl;
      };
      fs::path package = patch / RootName(plan.packageName);
      if (!WritePackage(plan.entries, package, request.level, error, progress)) return error;
      fs::permissions(package, kFileMode, ec);
      // staged collects the names as the server should list them, not paths on disk; CheckStaged
      // compares them with the catalogue. Each file written into the patch has to be added, or its
      // absence there would go unnoticed.
      staged.insert(plan.packageName);
    }
    for (const Plain& plain : plan.plains) {
      fs::path into = patch / RootName(plain.name);
      if (!CopyRegularFile(plain.path, into, error)) return "cannot copy " + ShownPath(plain.path) + ": " + error;
      fs::permissions(into, kFileMode, ec);
      staged.insert(plain.name);
    }
    if (!plan.removalList.empty()) {
      if (!WriteBytes(patch / protocol::kRemovalListName, plan.removalList))
        return "cannot write " + ShownPath(patch / protocol::kRemovalListName);
      staged.insert(protocol::kRemovalListName);
    }
    // Comes last because the manifest hashes the files in the folder: one added or changed later
    // would not match it.
    if (request.signKey) {
      std::string manifest =
          MakeSignedManifest(patch, plan.number, plan.previous, request.base, *request.signKey, error);
      if (manifest.empty()) return error;
      if (!WriteBytes(patch / protocol::kManifestName, manifest))
        return "cannot write " + ShownPath(patch / protocol::kManifestName);
      staged.insert(protocol::kManifestName);
    }
  }
  // Goes beside the patch folder, not into it, because the notice belongs to the root and staging
  // is laid out like one.
  if (request.notice && !WriteBytes(staging / patchroot::kNoticeFileName, plan.noticeText))
    return "cannot write " + ShownPath(staging / patchroot::kNoticeFileName);
  return {};
}

// What the server would make of the staged patch (every staged file served, nothing
// reported) and what a keyed client would (every file as its manifest says, the manifest
// signed by the key and following the root's last patch).
std::string CheckStaged(const PublishRequest& request, const PublishPlan& plan, const fs::path& staging,
                        const std::set<std::string>& staged) {
  std::string error;
  std::shared_ptr<const patchroot::Catalogue> catalogue = patchroot::LoadCatalogue(staging, error);
  if (!catalogue) return "the staged patch cannot be read back: " + ShownCp949(error);
  // Problems are gathered rather than returned one at a time, so a single run shows all that were
  // found. Here they are joined with line feeds, which Stops splits again.
  std::vector<std::string> problems;
  std::set<std::string> served;
  for (const patchroot::ServedFile& f : catalogue->files) served.insert(f.name);
  for (const std::string& problem : catalogue->problems)
    problems.push_back("the server would report: " + ShownCp949(problem));
  // A file can be skipped without being reported, so each staged name is also looked up among the
  // served ones.
  for (const std::string& name : staged)
    if (!served.count(name)) problems.push_back("the server would not serve " + ShownCp949(name));
  if (request.notice && !catalogue->notice) problems.push_back("the server would not send the notice");
  if (plan.hasPatch && request.signKey) {
    uint8_t key[port::kP256PublicKeySize];
    // The public key is derived from the signing key, so the check proves that the manifest
    // verifies with the counterpart of the key that signed it.
    bool haveKey = ReadP256PublicKeyOfSecret(request.signKey->string().c_str(), key);
    PatchSigning check =
        CheckPatchSigning(staging / std::to_string(plan.number), plan.number, plan.previous, haveKey ? key : nullptr);
    for (const std::string& p : check.problems) problems.push_back("a keyed client would refuse it: " + ShownCp949(p));
    if (!haveKey) problems.push_back("the public key of " + ShownPath(*request.signKey) + " cannot be read back");
  }
  std::string text;
  for (const std::string& p : problems) text += (text.empty() ? "" : "\n") + p;
  return text;
}

// Moves the staged patch and notice into place, each by one rename.
std::string Commit(const PublishRequest& request, const PublishPlan& plan, const fs::path& staging, std::ostream& out,
                   std::ostream& err) {
  std::error_code ec;
  if (plan.hasPatch) {
    fs::path staged = staging / std::to_string(plan.number);
    fs::path target = request.root / std::to_string(plan.number);
    // rename(2) would quietly replace an empty folder of that name made meanwhile.
    if (fs::exists(fs::symlink_status(target, ec)))
      return ShownPath(target) + " appeared while publishing; nothing was published";
    // The folder moves in one step, complete with its manifest, so the server cannot see half a
    // patch. This works because staging lies inside the root, on the same file system.
    fs::rename(staged, target, ec);
    if (ec) return "cannot rename " + ShownPath(staged) + " to " + ShownPath(target) + ": " + ec.message();
    if (request.source) {
      for (const Plain& plain : plan.plains) {
        // The client records the patch once its package is unpacked; a run interrupted
        // after that asks for the next patch and never gets the files served later.
        if (plain.name > plan.packageName)
          err << kWho << "note: " << ShownCp949(plain.name) << " is served after " << ShownCp949(plan.packageName)
              << "; a client interrupted between the two would not get it (name it to sort first)\n";
      }
    }
    out << "published patch " << plan.number << " in " << ShownPath(target) << ":";
    if (request.signKey) out << " " << protocol::kManifestName << (request.base ? " (signed, a base)" : " (signed)");
    if (!plan.removalList.empty()) out << " " << protocol::kRemovalListName << " (" << plan.removals << " to remove)";
    if (request.source) out << " " << ShownCp949(plan.packageName);
    for (const Plain& plain : plan.plains) out << " " << ShownCp949(plain.name);
    out << "\n";
  }
  if (request.notice) {
    fs::path noticeTarget = request.root / patchroot::kNoticeFileName;
    // Replaces an existing notice in one step. It comes after the patch, and a failure here does
    // not take the patch back: the message says that it was published, though Publish still
    // returns 1.
    fs::rename(staging / patchroot::kNoticeFileName, noticeTarget, ec);
    if (ec) {
      std::string text = "cannot replace " + ShownPath(noticeTarget) + ": " + ec.message();
      if (plan.hasPatch)
        text += "\npatch " + std::to_string(plan.number) + " was published; the notice stays as it was";
      return text;
    }
    out << "notice replaced: " << ShownPath(noticeTarget) << " (" << plan.noticeText.size() << " bytes)\n";
  }
  return {};
}

// Prints a stage's text, one line each, and tells whether it stops the publish.
bool Stops(const std::string& text, std::ostream& err) {
  // An empty text is a stage's success and prints nothing. "a\nb" prints two lines, each with the
  // program's prefix.
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    err << kWho << text.substr(start, end == std::string::npos ? std::string::npos : end - start) << "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

int Publish(const PublishRequest& request, std::ostream& out, std::ostream& err) {
  PublishPlan plan;
  // The || keeps the order: the notice is read only after the request has passed validation.
  if (Stops(ValidateRequest(request), err) || Stops(ReadNotice(request, plan), err)) return 1;
  // One publish at a time; with the lock held, staging folders are an interrupted
  // publish's leftovers.
  RootLock lock;
  std::string error;
  // A dry run changes nothing, so it does not take the lock and may run beside a real publish.
  // What it shows can then be out of date by the time of the real run.
  if (!request.dryRun && !lock.Acquire(request.root, error)) {
    Stops(ShownPath(request.root) + ": " + Shown(error), err);
    return 1;
  }
  // Planned with the lock held, so another publish that takes the same lock cannot claim the
  // number between here and the commit.
  if (std::string refused = PlanNames(request, plan, out, err); !refused.empty()) {
    Stops(refused, err);
    if (refused.find('\n') != std::string::npos || plan.number > 0) err << kWho << "nothing was published\n";
    return 1;
  }
  if (request.dryRun) {
    ShowDryRun(request, plan, out);
    return 0;
  }
  // Has to come before this run's own staging folder exists, since that folder's name matches
  // IsStagingName too.
  if (!RemoveStale(request.root, out, err)) return 1;
  // Owned from before it is created, so each later return, the successful one included, removes
  // what is left of it. Declared after lock, it is destroyed first.
  AsideFolder staging(request.root / (kStagingPrefix + std::to_string(plan.number) + "-" + UniqueSuffix()));
  std::error_code ec;
  fs::create_directory(staging.Path(), ec);
  if (ec) {
    staging.Release();
    Stops("cannot create " + ShownPath(staging.Path()) + ": " + ec.message(), err);
    return 1;
  }
  std::set<std::string> staged;
  if (Stops(Stage(request, plan, staging.Path(), staged, out), err)) return 1;
  // The last stop before anything becomes visible: up to here a failure costs just the staging
  // folder, and the root's patches and notice are as before.
  if (std::string problems = CheckStaged(request, plan, staging.Path(), staged); !problems.empty()) {
    Stops(problems + "\nnothing was published", err);
    return 1;
  }
  if (Stops(Commit(request, plan, staging.Path(), out, err), err)) return 1;
  out << "a running kespatch-server serves the change after SIGHUP (kill -HUP <pid>)\n";
  return 0;
}

}  // namespace pack
