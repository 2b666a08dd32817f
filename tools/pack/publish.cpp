#include "publish.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <system_error>

#include "root/catalogue.h"
#include "install/installer.h"
#include "package.h"
#include "port/signature.h"
#include "protocol/manifest_format.h"
#include "protocol/server_packets.h"
#include "sign.h"

namespace pack {

namespace fs = std::filesystem;

namespace {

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

bool ReadWhole(const fs::path& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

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
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    protocol::ManifestEntry entry;
    entry.name = it->path().filename().string();
    if (!it->is_regular_file(ec) || !HashFile(it->path(), entry.size, entry.sha256)) {
      error = "cannot read " + it->path().string();
      return {};
    }
    manifest.files.push_back(std::move(entry));
  }
  if (ec) {
    error = "cannot list " + folder.string() + ": " + ec.message();
    return {};
  }
  std::string body = protocol::FormatManifestBody(std::move(manifest));
  if (body.empty()) {
    error = "a file of the patch cannot be listed in a manifest";
    return {};
  }
  protocol::ManifestSignature signature{};
  if (!SignP256(secretKey.string().c_str(), body.data(), body.size(), signature.data())) {
    error = "cannot sign with " + secretKey.string();
    return {};
  }
  return body + protocol::FormatSignatureLine(signature);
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
    error = "cannot read " + root.string() + ": " + ec.message();
    return std::nullopt;
  }
  if (highest == INT32_MAX) {
    error = root.string() + " already holds patch 2147483647, the highest number a client can report";
    return std::nullopt;
  }
  return highest + 1;
}

int Publish(const PublishRequest& request, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  if (!fs::is_directory(request.root, ec)) {
    err << "kespack publish: " << request.root.string() << ": no such folder\n";
    return 1;
  }
  if (!request.source && request.plainFiles.empty() && !request.notice) {
    err << "kespack publish: nothing to publish: give SRC_DIR, --plain FILE or --notice FILE\n";
    return 1;
  }

  // Everything is checked before the root is touched.
  std::string noticeText;
  if (request.notice) {
    if (!ReadWhole(*request.notice, noticeText)) {
      err << "kespack publish: cannot read the notice " << request.notice->string() << "\n";
      return 1;
    }
    if (noticeText.size() > protocol::kMaxNoticeText) {
      err << "kespack publish: the notice " << request.notice->string() << " has " << noticeText.size()
          << " bytes; at most " << protocol::kMaxNoticeText << " fit into one notice\n";
      return 1;
    }
  }

  bool hasPatch = request.source || !request.plainFiles.empty();
  std::string error;
  std::optional<int32_t> number;
  if (hasPatch) {
    number = NextPatchNumber(request.root, error);
    if (!number) {
      err << "kespack publish: " << error << "\n";
      return 1;
    }
  }

  std::vector<Entry> entries;
  std::string packageName;
  std::set<std::string> names;
  if (request.source) {
    std::vector<std::string> errors;
    if (!CollectTree(*request.source, entries, errors)) {
      for (const std::string& e : errors) err << "kespack publish: " << e << "\n";
      return 1;
    }
    if (entries.empty()) {
      err << "kespack publish: " << request.source->string() << " is empty; there is nothing to pack\n";
      return 1;
    }
    packageName = request.packageName.empty() ? "patch" + std::to_string(*number) + ".kgz" : request.packageName;
    std::string why;
    if (!CheckName(packageName, protocol::kMaxFileNameText, why) || packageName.find_first_of("\\/") != std::string::npos) {
      err << "kespack publish: package name " << packageName << ": " << (why.empty() ? "must be a plain name" : why)
          << "\n";
      return 1;
    }
    if (!HasExtension(packageName.c_str(), "kgz")) {
      err << "kespack publish: package name " << packageName
          << ": the client expands only names whose one dot begins \".kgz\"\n";
      return 1;
    }
    // The client expands NAME.kgz into NAME in the game folder and unpacks it from there.
    std::string base = packageName.substr(0, packageName.find('.'));
    for (const Entry& e : entries) {
      if (e.name == base || e.name.rfind(base + "\\", 0) == 0) {
        err << "kespack publish: the package would be expanded as " << base << " in the game folder, which "
            << request.source->string() << " also holds; choose another --name\n";
        return 1;
      }
    }
    names.insert(packageName);
  }
  if (request.signKey && !fs::is_regular_file(*request.signKey, ec)) {
    err << "kespack publish: " << request.signKey->string() << ": no such key file\n";
    return 1;
  }
  for (const fs::path& plain : request.plainFiles) {
    std::string name = plain.filename().string(), why;
    if (!fs::is_regular_file(plain, ec)) {
      err << "kespack publish: " << plain.string() << ": no such file\n";
      return 1;
    }
    if (!CheckName(name, protocol::kMaxFileNameText, why)) {
      err << "kespack publish: " << plain.string() << ": " << why << "\n";
      return 1;
    }
    uint64_t size = fs::file_size(plain, ec);
    if (ec || size >= kSizeLimit) {
      err << "kespack publish: " << plain.string() << ": a file must stay below 2 GiB (2147483648 bytes)\n";
      return 1;
    }
    if (name == protocol::kManifestName) {
      err << "kespack publish: " << plain.string() << ": the name " << protocol::kManifestName
          << " is kept for the patch's manifest\n";
      return 1;
    }
    if (!names.insert(name).second) {
      err << "kespack publish: two files of the patch would be named " << name << "\n";
      return 1;
    }
    if (HasExtension(name.c_str(), "kgz")) {
      ReadResult check = ReadPackage(plain);
      if (!check.ok) {
        err << "kespack publish: " << plain.string() << ": not a sound package: at offset " << check.problemOffset
            << ": " << check.problem << "\n";
        return 1;
      }
    }
  }

  if (request.signKey) {
    // The client takes a signed patch's files only after its manifest, which the server
    // sends first because its name sorts first.
    for (const std::string& name : names) {
      if (name < protocol::kManifestName) {
        err << "kespack publish: " << name << " would be served before the manifest " << protocol::kManifestName
            << "; a signed patch's names must sort after it\n";
        return 1;
      }
    }
  } else if (hasPatch && fs::exists(request.root / std::to_string(*number - 1) / protocol::kManifestName, ec)) {
    err << "kespack publish: note: patch " << (*number - 1) << " is signed and this one is not: clients built "
        << "with the publisher's key refuse it (give --sign-key)\n";
  }

  if (hasPatch) {
    AsideFolder aside(request.root / (".publish-" + std::to_string(*number) + "-" + UniqueSuffix()));
    fs::create_directory(aside.Path(), ec);
    if (ec) {
      err << "kespack publish: cannot create " << aside.Path().string() << ": " << ec.message() << "\n";
      aside.Release();
      return 1;
    }
    if (request.source) {
      out << "packing " << request.source->string() << " (" << entries.size() << " entries)\n";
      auto last = std::chrono::steady_clock::now();
      auto progress = [&](uint64_t files, uint64_t bytes) {
        auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::seconds(1)) return;
        last = now;
        out << "  " << files << " files, " << (bytes >> 20) << " MiB so far" << std::endl;
      };
      if (!WritePackage(entries, aside.Path() / packageName, request.level, error, progress)) {
        err << "kespack publish: " << error << "\n";
        return 1;
      }
    }
    for (const fs::path& plain : request.plainFiles) {
      fs::copy_file(plain, aside.Path() / plain.filename(), ec);
      if (ec) {
        err << "kespack publish: cannot copy " << plain.string() << ": " << ec.message() << "\n";
        return 1;
      }
    }
    if (request.signKey) {
      std::string manifest = MakeSignedManifest(aside.Path(), *number, *request.signKey, error);
      if (manifest.empty()) {
        err << "kespack publish: " << error << "\n";
        return 1;
      }
      std::ofstream file(aside.Path() / protocol::kManifestName, std::ios::binary);
      file.write(manifest.data(), static_cast<std::streamsize>(manifest.size()));
      file.close();
      if (!file) {
        err << "kespack publish: cannot write the manifest into " << aside.Path().string() << "\n";
        return 1;
      }
    }
    fs::path target = request.root / std::to_string(*number);
    // rename(2) would quietly replace an empty folder of that name made meanwhile.
    if (fs::exists(target, ec)) {
      err << "kespack publish: " << target.string() << " appeared while publishing; nothing was published\n";
      return 1;
    }
    fs::rename(aside.Path(), target, ec);
    if (ec) {
      err << "kespack publish: cannot rename " << aside.Path().string() << " to " << target.string() << ": "
          << ec.message() << "\n";
      return 1;
    }
    aside.Release();
    if (request.source) {
      for (const fs::path& plain : request.plainFiles) {
        // The client records the patch once its package is unpacked; a run interrupted
        // after that asks for the next patch and never gets the files served later.
        if (plain.filename().string() > packageName)
          err << "kespack publish: note: " << plain.filename().string() << " is served after " << packageName
              << "; a client interrupted between the two would not get it (name it to sort first)\n";
      }
    }
    out << "published patch " << *number << " in " << target.string() << ":";
    if (request.signKey) out << " " << protocol::kManifestName << " (signed)";
    if (request.source) out << " " << packageName;
    for (const fs::path& plain : request.plainFiles) out << " " << plain.filename().string();
    out << "\n";
  }

  if (request.notice) {
    fs::path aside = request.root / (".notice-" + UniqueSuffix() + ".tmp");
    {
      std::ofstream file(aside, std::ios::binary);
      file.write(noticeText.data(), static_cast<std::streamsize>(noticeText.size()));
      file.close();
      if (!file) {
        fs::remove(aside, ec);
        err << "kespack publish: cannot write " << aside.string() << "\n";
        return 1;
      }
    }
    fs::path target = request.root / server::kNoticeFileName;
    fs::rename(aside, target, ec);
    if (ec) {
      fs::remove(aside, ec);
      err << "kespack publish: cannot replace " << target.string() << ": " << ec.message() << "\n";
      return 1;
    }
    out << "notice replaced: " << target.string() << " (" << noticeText.size() << " bytes)\n";
  }
  out << "a running kespatch-server serves the change after SIGHUP (kill -HUP <pid>)\n";
  return 0;
}

}  // namespace pack
