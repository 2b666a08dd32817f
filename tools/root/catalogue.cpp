#include "root/catalogue.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "install/safe_path.h"
#include "protocol/server_packets.h"

namespace server {

namespace fs = std::filesystem;

namespace {

// The client keeps sizes and offsets in signed 32-bit integers.
constexpr uintmax_t kSizeLimit = uintmax_t{1} << 31;

std::string WireName(const fs::path& relative) {
  std::string name;
  for (const fs::path& part : relative) {
    if (!name.empty()) name += '\\';
    name += part.string();
  }
  return name;
}

void LoadPatch(const fs::path& folder, int32_t number, Catalogue& catalogue) {
  std::error_code ec;
  std::vector<ServedFile> found;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) {
    catalogue.problems.push_back("patch " + std::to_string(number) + ": cannot read " + folder.string() + ": " +
                                 ec.message());
    return;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code sec;
    if (entry.is_directory(sec)) continue;
    std::string name = WireName(entry.path().lexically_relative(folder));
    std::string where = "patch " + std::to_string(number) + ": " + name + ": ";
    if (!entry.is_regular_file(sec)) {
      catalogue.problems.push_back(where + "not a regular file, not served");
      continue;
    }
    const char* reason = nullptr;
    if (name.size() > protocol::kMaxFileNameText) {
      catalogue.problems.push_back(where + "name longer than " + std::to_string(protocol::kMaxFileNameText) +
                                   " bytes, not served");
      continue;
    }
    if (!install::IsSafeRelativePath(name.c_str(), &reason)) {
      catalogue.problems.push_back(where + "name the client refuses (" + (reason ? reason : "unsafe") +
                                   "), not served");
      continue;
    }
    uintmax_t size = entry.file_size(sec);
    if (sec) {
      catalogue.problems.push_back(where + "cannot read its size: " + sec.message() + ", not served");
      continue;
    }
    if (size >= kSizeLimit) {
      catalogue.problems.push_back(where + std::to_string(size) + " bytes: files must stay below 2 GiB, not served");
      continue;
    }
    found.push_back(ServedFile{number, std::move(name), entry.path(), static_cast<uint32_t>(size)});
  }
  if (ec) catalogue.problems.push_back("patch " + std::to_string(number) + ": listing stopped: " + ec.message());
  // std::string compares as unsigned bytes: the byte order of the names.
  std::sort(found.begin(), found.end(), [](const ServedFile& a, const ServedFile& b) { return a.name < b.name; });
  std::move(found.begin(), found.end(), std::back_inserter(catalogue.files));
}

void LoadNotice(const fs::path& root, Catalogue& catalogue) {
  fs::path path = root / kNoticeFileName;
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    catalogue.problems.push_back(std::string(kNoticeFileName) + ": cannot be read, no notice sent");
    return;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return;
  if (text.size() > protocol::kMaxNoticeText) {
    // Cutting could split a two-byte character; an operator fixes the file instead.
    catalogue.problems.push_back(std::string(kNoticeFileName) + ": " + std::to_string(text.size()) +
                                 " bytes, longer than the " + std::to_string(protocol::kMaxNoticeText) +
                                 " a notice may hold, no notice sent");
    return;
  }
  catalogue.notice = std::move(text);
}

}  // namespace

size_t Catalogue::FirstAfter(int32_t reported) const {
  auto it = std::upper_bound(files.begin(), files.end(), reported,
                             [](int32_t n, const ServedFile& f) { return n < f.patch; });
  return static_cast<size_t>(it - files.begin());
}

std::optional<int32_t> PatchNumberOfFolder(const std::string& name) {
  if (name.empty() || name.size() > 10 || name[0] == '0') return std::nullopt;
  int64_t value = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::shared_ptr<const Catalogue> LoadCatalogue(const fs::path& root, std::string& error) {
  auto catalogue = std::make_shared<Catalogue>();
  std::error_code ec;
  std::vector<std::pair<int32_t, fs::path>> folders;
  fs::directory_iterator it(root, ec), end;
  if (ec) {
    error = "cannot read the patch root " + root.string() + ": " + ec.message();
    return nullptr;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    std::string name = it->path().filename().string();
    if (!it->is_directory(sec)) continue;
    std::optional<int32_t> number = PatchNumberOfFolder(name);
    if (number) {
      folders.emplace_back(*number, it->path());
    } else if (!name.empty() && name[0] != '.' && name.find_first_not_of("0123456789") == std::string::npos) {
      // Looks like a patch but is not one a client could ask for ("0", "007", too big).
      catalogue->problems.push_back("folder " + name + ": not a patch number from 1 to 2147483647 without " +
                                    "leading zeros, not served");
    }
  }
  if (ec) {
    error = "cannot read the patch root " + root.string() + ": " + ec.message();
    return nullptr;
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& [number, path] : folders) {
    catalogue->patches.push_back(number);
    LoadPatch(path, number, *catalogue);
  }
  LoadNotice(root, *catalogue);
  return catalogue;
}

}  // namespace server
