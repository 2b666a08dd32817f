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
#include "install/installer.h"
#include "port/signature.h"
#include "protocol/manifest_format.h"
#include "protocol/server_packets.h"
#include "sign.h"
#include "root/catalogue.h"
#include "source_files.h"
#include "text.h"

namespace pack {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStagingPrefix = ".publish-";
constexpr const char* kNoticeAsidePrefix = ".notice-";
constexpr auto kFolderMode = fs::perms(0755);
constexpr auto kFileMode = fs::perms(0644);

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
  bytes.assign(static_cast<size_t>(std::min<uint64_t>(in.Size(), protocol::kMaxNoticeText * 4 + 4)), '\0');
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2 + 4096);
    long long n = in.Read(bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      why = "cannot be read";
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > (size_t{1} << 24)) {
      why = "far longer than any notice";
      return false;
    }
  }
  bytes.resize(got);
  return true;
}

bool SameContent(const fs::path& a, const fs::path& b) {
  SourceFile fa, fb;
  std::string why;
  if (!fa.Open(a, false, why) || !fb.Open(b, false, why) || fa.Size() != fb.Size()) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  for (;;) {
    long long na = fa.Read(ba.data(), ba.size());
    if (na < 0) return false;
    size_t got = 0;
    while (got < static_cast<size_t>(na)) {
      long long nb = fb.Read(bb.data() + got, static_cast<size_t>(na) - got);
      if (nb <= 0) return false;
      got += static_cast<size_t>(nb);
    }
    if (na == 0) {
      char probe;
      return fb.Read(&probe, 1) == 0;
    }
    if (!std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
  }
}

// Keeps of entries what is new or differs from the tree old, with the folders that hold
// it; reports each change on out and what old holds that source does not on err.
void KeepChanges(std::vector<Entry>& entries, const fs::path& source, const fs::path& old, std::ostream& out,
                 std::ostream& err) {
  std::set<std::string> keep;
  size_t unchanged = 0;
  for (const Entry& e : entries) {
    std::error_code ec;
    fs::file_status was = fs::symlink_status(old / e.relative, ec);
    std::string shown = ShownPath(e.relative);
    if (e.folder) {
      if (fs::is_directory(was)) continue;
      out << "  new folder " << shown << "\n";
    } else if (!fs::exists(was)) {
      out << "  new        " << shown << " (" << e.size << " bytes)\n";
    } else if (fs::is_regular_file(was) && SameContent(e.path, old / e.relative)) {
      ++unchanged;
      continue;
    } else {
      out << "  changed    " << shown << " (" << e.size << " bytes)\n";
    }
    keep.insert(e.name);
    for (size_t cut = e.name.find('\\'); cut != std::string::npos; cut = e.name.find('\\', cut + 1))
      keep.insert(e.name.substr(0, cut));
  }
  out << "  " << unchanged << " files unchanged since " << ShownPath(old) << "\n";
  std::erase_if(entries, [&](const Entry& e) { return !keep.count(e.name); });

  std::error_code ec;
  fs::recursive_directory_iterator it(old, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    fs::path relative = it->path().lexically_relative(old);
    std::error_code sec;
    if (fs::exists(fs::symlink_status(source / relative, sec))) continue;
    bool folder = it->is_directory(sec) && !it->is_symlink(sec);
    err << "kespack publish: warning: " << ShownPath(relative) << (folder ? " (a folder and all it holds)" : "")
        << " is in " << ShownPath(old) << " but not in " << ShownPath(source)
        << "; a package cannot delete it: players keep it\n";
    if (folder) it.disable_recursion_pending();
  }
  if (ec) err << "kespack publish: warning: cannot read all of " << ShownPath(old) << ": " << ec.message() << "\n";
}

// Removes the staging folders and notice files an interrupted publish left in root (the
// caller holds the root's lock, so none of them belongs to a publish still running).
bool RemoveStale(const fs::path& root, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (IsStagingName(it->path().filename().string())) stale.push_back(it->path());
  bool ok = true;
  for (const fs::path& path : stale) {
    std::error_code rec;
    fs::remove_all(path, rec);
    if (rec) {
      err << "kespack publish: cannot remove " << ShownPath(path) << ", left by an interrupted publish: "
          << rec.message() << "\n";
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
  out.close();
  if (!out) why = "cannot write " + ShownPath(to);
  return static_cast<bool>(out);
}

// A plain file to put into the patch, checked.
struct Plain {
  fs::path path;
  std::string name;  // code page 949
};

// The size and SHA-256 of a file of the patch being staged.
bool HashFile(const fs::path& path, uint32_t& size, port::Sha256Digest& digest) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  port::Sha256 sha;
  std::vector<char> buffer(1 << 20);
  uint64_t total = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = in.gcount();
    sha.Update(buffer.data(), static_cast<size_t>(got));
    total += static_cast<uint64_t>(got);
  }
  if (in.bad() || total >= kSizeLimit) return false;
  size = static_cast<uint32_t>(total);
  return sha.Final(digest);
}

}  // namespace

std::string MakeSignedManifest(const fs::path& folder, int32_t number, const fs::path& secretKey, std::string& error) {
  protocol::Manifest manifest;
  manifest.patch = number;
  // A new patch is numbered one above the root's last, which it follows.
  manifest.follows = number - 1;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    protocol::ManifestEntry entry;
    // The name as the server's loader reads it from the patch folder: the wire name.
    entry.name = it->path().filename().string();
    if (!it->is_regular_file(ec) || !HashFile(it->path(), entry.size, entry.sha256)) {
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
  if (!SignP256(secretKey.string().c_str(), body.data(), body.size(), signature.data())) {
    error = "cannot sign with " + ShownPath(secretKey);
    return {};
  }
  return body + protocol::FormatSignatureLine(signature);
}

bool IsStagingName(const std::string& name) {
  return name.rfind(kStagingPrefix, 0) == 0 ||
         (name.rfind(kNoticeAsidePrefix, 0) == 0 && name.size() > 4 && name.ends_with(".tmp"));
}

bool NoticeText(const std::string& utf8, std::string& cp949, std::string& why) {
  std::string_view text(utf8);
  size_t skipped = 0;
  if (text.starts_with("\xEF\xBB\xBF")) skipped = 3;
  std::string converted;
  size_t failedAt = 0;
  if (!Utf8ToCp949(text.substr(skipped), converted, failedAt)) {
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
    if (converted[i] == '\n' && (i == 0 || converted[i - 1] != '\r')) cp949 += '\r';
    cp949 += converted[i];
  }
  return true;
}

std::optional<int32_t> NextPatchNumber(const fs::path& root, std::string& error) {
  std::error_code ec;
  int32_t highest = 0;
  fs::directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec)) continue;
    if (auto n = server::PatchNumberOfFolder(it->path().filename().string())) highest = std::max(highest, *n);
  }
  if (ec) {
    error = "cannot read " + ShownPath(root) + ": " + ec.message();
    return std::nullopt;
  }
  if (highest == INT32_MAX) {
    error = ShownPath(root) + " already holds patch 2147483647, the highest number a client can report";
    return std::nullopt;
  }
  return highest + 1;
}

int Publish(const PublishRequest& request, std::ostream& out, std::ostream& err) {
  const char* kWho = "kespack publish: ";
  std::error_code ec;
  if (!fs::is_directory(request.root, ec)) {
    err << kWho << ShownPath(request.root) << ": no such folder\n";
    return 1;
  }
  if (!request.source && request.plainFiles.empty() && !request.notice) {
    err << kWho << "nothing to publish: give SRC_DIR, --plain FILE or --notice FILE\n";
    return 1;
  }
  if (request.since && !request.source) {
    err << kWho << "--since compares SRC_DIR with an older tree; give SRC_DIR\n";
    return 1;
  }

  // Everything is checked before the root is touched.
  std::string noticeText;
  if (request.notice) {
    std::string raw, why;
    if (!ReadWhole(*request.notice, raw, why)) {
      err << kWho << "the notice " << ShownPath(*request.notice) << ": " << why << "\n";
      return 1;
    }
    if (request.noticeAsIs) {
      noticeText = std::move(raw);
    } else if (!NoticeText(raw, noticeText, why)) {
      err << kWho << "the notice " << ShownPath(*request.notice) << ": " << why << "\n";
      return 1;
    }
    if (noticeText.size() > protocol::kMaxNoticeText) {
      err << kWho << "the notice " << ShownPath(*request.notice) << " has " << noticeText.size()
          << " bytes; at most " << protocol::kMaxNoticeText
          << " fit into one notice (counted in code page 949 with CR LF line ends)\n";
      return 1;
    }
  }

  bool hasPatch = request.source || !request.plainFiles.empty();
  bool hasPackage = request.source.has_value();
  for (const fs::path& plain : request.plainFiles)
    if (install::HasExtension(plain.filename().string().c_str(), "kgz")) hasPackage = true;
  if (hasPatch && !hasPackage && !request.unrecorded) {
    err << kWho << "a patch of plain files only is never recorded by the client, so every run would fetch it "
        << "again; add SRC_DIR (or a .kgz), or give --unrecorded to publish it anyway\n";
    return 1;
  }

  // One publish at a time; with the lock held, staging folders are an interrupted
  // publish's leftovers.
  RootLock lock;
  std::string error;
  if (!request.dryRun && !lock.Acquire(request.root, error)) {
    err << kWho << ShownPath(request.root) << ": " << Shown(error) << "\n";
    return 1;
  }

  std::optional<int32_t> number;
  if (hasPatch) {
    number = NextPatchNumber(request.root, error);
    if (!number) {
      err << kWho << error << "\n";
      return 1;
    }
  }

  std::vector<Entry> entries;
  std::string packageName;  // code page 949
  std::set<std::string> names;
  if (request.source) {
    std::vector<std::string> errors;
    if (!CollectTree(*request.source, entries, errors, request.collect)) {
      for (const std::string& e : errors) err << kWho << e << "\n";
      return 1;
    }
    if (entries.empty()) {
      err << kWho << ShownPath(*request.source) << " is empty; there is nothing to pack\n";
      return 1;
    }
    if (request.since) {
      if (!fs::is_directory(*request.since, ec)) {
        err << kWho << ShownPath(*request.since) << ": no such folder\n";
        return 1;
      }
      out << "changes of " << ShownPath(*request.source) << " since " << ShownPath(*request.since) << ":\n";
      KeepChanges(entries, *request.source, *request.since, out, err);
      if (entries.empty()) {
        err << kWho << "nothing in " << ShownPath(*request.source) << " is new or changed since "
            << ShownPath(*request.since) << "; nothing was published\n";
        return 1;
      }
    }
    std::string why;
    if (request.packageName.empty()) {
      packageName = "patch" + std::to_string(*number) + ".kgz";
    } else if (!Cp949Name(fs::path(request.packageName), request.collect.namesAsIs, packageName, why)) {
      err << kWho << "package name " << Shown(request.packageName) << ": " << Shown(why) << "\n";
      return 1;
    }
    if (!CheckName(packageName, protocol::kMaxFileNameText, why) || packageName.find_first_of("\\/") != std::string::npos) {
      err << kWho << "package name " << ShownCp949(packageName) << ": " << (why.empty() ? "must be a plain name" : why)
          << "\n";
      return 1;
    }
    if (!install::HasExtension(packageName.c_str(), "kgz")) {
      err << kWho << "package name " << ShownCp949(packageName)
          << ": the client expands only names whose one dot begins \".kgz\"\n";
      return 1;
    }
    // The client expands NAME.kgz into NAME in the game folder and unpacks it from there.
    std::string base = packageName.substr(0, packageName.find('.'));
    for (const Entry& e : entries) {
      if (e.name == base || e.name.rfind(base + "\\", 0) == 0) {
        err << kWho << "the package would be expanded as " << ShownCp949(base) << " in the game folder, which "
            << ShownPath(*request.source) << " also holds; choose another --name\n";
        return 1;
      }
    }
    names.insert(packageName);
  }
  std::vector<Plain> plains;
  for (const fs::path& plain : request.plainFiles) {
    std::string name, why;
    SourceFile probe;
    if (!probe.Open(plain, true, why)) {
      err << kWho << ShownPath(plain) << ": " << why << "; a plain file must be a regular file\n";
      return 1;
    }
    if (!Cp949Name(plain.filename(), request.collect.namesAsIs, name, why)) {
      err << kWho << ShownPath(plain) << ": " << Shown(why) << "\n";
      return 1;
    }
    if (name.find('\\') != std::string::npos) {
      err << kWho << ShownPath(plain) << ": a \\ in its name, which the client reads as a folder separator\n";
      return 1;
    }
    if (!CheckName(name, protocol::kMaxFileNameText, why)) {
      err << kWho << ShownPath(plain) << ": " << why << "\n";
      return 1;
    }
    if (probe.Size() >= kSizeLimit) {
      err << kWho << ShownPath(plain) << ": a file must stay below 2 GiB (2147483648 bytes)\n";
      return 1;
    }
    if (!names.insert(name).second) {
      err << kWho << "two files of the patch would be named " << ShownCp949(name) << "\n";
      return 1;
    }
    if (install::HasExtension(name.c_str(), "kgz")) {
      ReadResult check = ReadPackage(plain);
      if (!check.ok) {
        err << kWho << ShownPath(plain) << ": not a sound package: at offset " << check.problemOffset << ": "
            << check.problem << "\n";
        return 1;
      }
    }
    plains.push_back(Plain{plain, name});
  }
  if (names.count(protocol::kManifestName)) {
    err << kWho << "the name " << protocol::kManifestName << " is kept for the patch's manifest\n";
    return 1;
  }
  if (request.signKey) {
    if (!fs::is_regular_file(*request.signKey, ec)) {
      err << kWho << ShownPath(*request.signKey) << ": no such key file\n";
      return 1;
    }
    // The client takes a signed patch's files only after its manifest, which the server
    // sends first because its name sorts first.
    for (const std::string& name : names) {
      if (name < protocol::kManifestName) {
        err << kWho << ShownCp949(name) << " would be served before the manifest " << protocol::kManifestName
            << "; a signed patch's names must sort after it\n";
        return 1;
      }
    }
  } else if (hasPatch && fs::exists(request.root / std::to_string(*number - 1) / protocol::kManifestName, ec)) {
    err << kWho << "note: patch " << (*number - 1) << " is signed and this one is not: clients built "
        << "with the publisher's key refuse it (give --sign-key)\n";
  }

  if (request.dryRun) {
    if (hasPatch) {
      out << "would publish patch " << *number << " in " << ShownPath(request.root / std::to_string(*number)) << ":\n";
      if (request.source) {
        uint64_t folders = 0, files = 0, bytes = 0;
        for (const Entry& e : entries) {
          (e.folder ? folders : files) += 1;
          bytes += e.size;
        }
        out << "  " << ShownCp949(packageName) << ": " << folders << " folders, " << files << " files, " << bytes
            << " bytes\n";
        for (const Entry& e : entries)
          out << "    " << (e.folder ? 'd' : 'f') << " " << ShownCp949(e.name) << "\n";
      }
      for (const Plain& p : plains) out << "  " << ShownCp949(p.name) << " (plain)\n";
      if (request.signKey) out << "  " << protocol::kManifestName << " (signed)\n";
    }
    if (request.notice) out << "would replace the notice (" << noticeText.size() << " bytes)\n";
    std::error_code sec;
    for (fs::directory_iterator it(request.root, sec), end; !sec && it != end; it.increment(sec))
      if (IsStagingName(it->path().filename().string()))
        out << "would remove " << ShownPath(it->path()) << ", left by an interrupted publish\n";
    out << "dry run: nothing was changed\n";
    return 0;
  }

  if (!RemoveStale(request.root, out, err)) return 1;

  // Staged as a patch root of its own (STAGING/N, STAGING/notice.txt), which the server's
  // loader reads before anything moves into place.
  AsideFolder staging(request.root / (kStagingPrefix + std::to_string(number.value_or(0)) + "-" + UniqueSuffix()));
  fs::create_directory(staging.Path(), ec);
  if (ec) {
    err << kWho << "cannot create " << ShownPath(staging.Path()) << ": " << ec.message() << "\n";
    staging.Release();
    return 1;
  }
  fs::path stagedPatch = staging.Path() / std::to_string(number.value_or(0));
  std::set<std::string> staged;
  if (hasPatch) {
    fs::create_directory(stagedPatch, ec);
    fs::permissions(stagedPatch, kFolderMode, ec);
    if (ec) {
      err << kWho << "cannot create " << ShownPath(stagedPatch) << ": " << ec.message() << "\n";
      return 1;
    }
    if (request.source) {
      out << "packing " << ShownPath(*request.source) << " (" << entries.size() << " entries)\n";
      auto last = std::chrono::steady_clock::now();
      auto progress = [&](uint64_t files, uint64_t bytes) {
        auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::seconds(1)) return;
        last = now;
        out << "  " << files << " files, " << (bytes >> 20) << " MiB so far" << std::endl;
      };
      fs::path package = stagedPatch / RootName(packageName);
      if (!WritePackage(entries, package, request.level, error, progress)) {
        err << kWho << error << "\n";
        return 1;
      }
      fs::permissions(package, kFileMode, ec);
      staged.insert(packageName);
    }
    for (const Plain& plain : plains) {
      fs::path into = stagedPatch / RootName(plain.name);
      if (!CopyRegularFile(plain.path, into, error)) {
        err << kWho << "cannot copy " << ShownPath(plain.path) << ": " << error << "\n";
        return 1;
      }
      fs::permissions(into, kFileMode, ec);
      staged.insert(plain.name);
    }
    if (request.signKey) {
      std::string manifest = MakeSignedManifest(stagedPatch, *number, *request.signKey, error);
      if (manifest.empty()) {
        err << kWho << error << "\n";
        return 1;
      }
      fs::path into = stagedPatch / protocol::kManifestName;
      std::ofstream file(into, std::ios::binary);
      file.write(manifest.data(), static_cast<std::streamsize>(manifest.size()));
      file.close();
      if (!file) {
        err << kWho << "cannot write " << ShownPath(into) << "\n";
        return 1;
      }
      fs::permissions(into, kFileMode, ec);
      staged.insert(protocol::kManifestName);
    }
  }
  fs::path stagedNotice = staging.Path() / server::kNoticeFileName;
  if (request.notice) {
    {
      std::ofstream file(stagedNotice, std::ios::binary);
      file.write(noticeText.data(), static_cast<std::streamsize>(noticeText.size()));
      file.close();
      if (!file) {
        err << kWho << "cannot write " << ShownPath(stagedNotice) << "\n";
        return 1;
      }
    }
    fs::permissions(stagedNotice, kFileMode, ec);
  }

  // What the server would make of the staged patch: every staged file served, nothing
  // reported.
  std::shared_ptr<const server::Catalogue> catalogue = server::LoadCatalogue(staging.Path(), error);
  if (!catalogue) {
    err << kWho << "the staged patch cannot be read back: " << ShownCp949(error) << "\n";
    return 1;
  }
  std::set<std::string> served;
  for (const server::ServedFile& f : catalogue->files) served.insert(f.name);
  bool refused = !catalogue->problems.empty();
  for (const std::string& problem : catalogue->problems)
    err << kWho << "the server would report: " << ShownCp949(problem) << "\n";
  for (const std::string& name : staged) {
    if (served.count(name)) continue;
    err << kWho << "the server would not serve " << ShownCp949(name) << "\n";
    refused = true;
  }
  if (request.notice && !catalogue->notice) {
    err << kWho << "the server would not send the notice\n";
    refused = true;
  }
  if (refused) {
    err << kWho << "nothing was published\n";
    return 1;
  }

  fs::path target = request.root / std::to_string(number.value_or(0));
  if (hasPatch) {
    // rename(2) would quietly replace an empty folder of that name made meanwhile.
    if (fs::exists(fs::symlink_status(target, ec))) {
      err << kWho << ShownPath(target) << " appeared while publishing; nothing was published\n";
      return 1;
    }
    fs::rename(stagedPatch, target, ec);
    if (ec) {
      err << kWho << "cannot rename " << ShownPath(stagedPatch) << " to " << ShownPath(target) << ": "
          << ec.message() << "\n";
      return 1;
    }
    if (request.source) {
      for (const Plain& plain : plains) {
        // The client records the patch once its package is unpacked; a run interrupted
        // after that asks for the next patch and never gets the files served later.
        if (plain.name > packageName)
          err << kWho << "note: " << ShownCp949(plain.name) << " is served after " << ShownCp949(packageName)
              << "; a client interrupted between the two would not get it (name it to sort first)\n";
      }
    }
    out << "published patch " << *number << " in " << ShownPath(target) << ":";
    if (request.signKey) out << " " << protocol::kManifestName << " (signed)";
    if (request.source) out << " " << ShownCp949(packageName);
    for (const Plain& plain : plains) out << " " << ShownCp949(plain.name);
    out << "\n";
  }
  if (request.notice) {
    fs::path noticeTarget = request.root / server::kNoticeFileName;
    fs::rename(stagedNotice, noticeTarget, ec);
    if (ec) {
      err << kWho << "cannot replace " << ShownPath(noticeTarget) << ": " << ec.message() << "\n";
      if (hasPatch) err << kWho << "patch " << *number << " was published; the notice stays as it was\n";
      return 1;
    }
    out << "notice replaced: " << ShownPath(noticeTarget) << " (" << noticeText.size() << " bytes)\n";
  }
  out << "a running kespatch-server serves the change after SIGHUP (kill -HUP <pid>)\n";
  return 0;
}

}  // namespace pack
