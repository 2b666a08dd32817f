#include "package.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "encoding.h"
#include "install/safe_path.h"
#include "protocol/cp949.h"
#include "protocol/little_endian.h"
#include "protocol/package_format.h"
#include "source_files.h"
#include "text.h"

namespace pack {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kGzBuffer = 256u << 10;
constexpr size_t kChunk = size_t{1} << 20;

struct Walker {
  const CollectOptions& options;
  fs::path canonicalSource;
  std::vector<Entry>& entries;
  std::vector<std::string>& errors;
  std::vector<fs::path> open;  // canonical folders being walked, for links back into them
  size_t composed = 0;

  bool Inside(const fs::path& target) const {
    auto rel = target.lexically_relative(canonicalSource);
    return !rel.empty() && *rel.begin() != "..";
  }

  void Walk(const fs::path& folder, const fs::path& relative, const std::string& wire) {
    std::error_code ec;
    struct Child {
      std::string wire;
      fs::path path, relative;
      fs::file_status status;
    };
    std::vector<Child> children;
    fs::directory_iterator it(folder, ec), end;
    if (ec) {
      errors.push_back("cannot read " + ShownPath(folder) + ": " + ec.message());
      return;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      fs::path component = it->path().filename();
      fs::path childRelative = relative.empty() ? component : relative / component;
      std::string name, why;
      bool nfd = false;
      if (!Cp949Name(component, options.namesAsIs, name, why, &nfd)) {
        errors.push_back(ShownPath(childRelative) + ": " + Shown(why));
        continue;
      }
      if (name.find('\\') != std::string::npos) {
        errors.push_back(ShownPath(childRelative) + ": a \\ in a name, which the client reads as a folder separator");
        continue;
      }
      std::error_code sec;
      fs::file_status status = it->symlink_status(sec);
      if (sec) {
        errors.push_back(ShownPath(childRelative) + ": " + sec.message());
        continue;
      }
      if (nfd) ++composed;
      children.push_back(Child{wire.empty() ? name : wire + "\\" + name, it->path(), childRelative, status});
    }
    if (ec) errors.push_back("cannot read " + ShownPath(folder) + ": " + ec.message());
    // Byte order of the names, so that the same tree always gives the same package.
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.wire < b.wire; });
    // Two names on disk can become one in code page 949 (Hangul written composed and
    // decomposed): the package would hold two records of one name.
    for (size_t i = 1; i < children.size(); ++i)
      if (children[i].wire == children[i - 1].wire)
        errors.push_back(ShownPath(children[i - 1].relative) + " and " + ShownPath(children[i].relative) +
                         " are one name in code page 949 (" + ShownCp949(children[i].wire) + "); rename one of them");
    for (Child& child : children) {
      std::string why;
      std::string shown = ShownPath(child.relative);
      if (!CheckName(child.wire, kMaxRecordName, why)) {
        errors.push_back(ShownCp949(child.wire) + ": " + why);
        continue;
      }
      fs::path path = child.path;
      fs::file_status status = child.status;
      std::error_code sec;
      if (fs::is_symlink(status)) {
        fs::path target = fs::read_symlink(path, sec);
        if (!options.followLinks) {
          errors.push_back(shown + ": a symbolic link (to " + ShownPath(target) +
                           "); links are not packed (--follow-links packs those that stay inside the tree)");
          continue;
        }
        fs::path resolved = fs::canonical(path, sec);
        if (sec) {
          errors.push_back(shown + ": a symbolic link to " + ShownPath(target) + ", which cannot be followed: " +
                           sec.message());
          continue;
        }
        if (!Inside(resolved)) {
          errors.push_back(shown + ": a symbolic link to " + ShownPath(target) + ", outside the source tree");
          continue;
        }
        status = fs::symlink_status(resolved, sec);
        path = resolved;
      }
      if (fs::is_directory(status)) {
        if (options.followLinks) {
          fs::path canonical = fs::canonical(path, sec);
          if (std::find(open.begin(), open.end(), canonical) != open.end()) {
            errors.push_back(shown + ": a link to a folder that holds it; packing it would never end");
            continue;
          }
          open.push_back(canonical);
        }
        entries.push_back(Entry{true, child.wire, path, 0, child.relative});
        Walk(path, child.relative, child.wire);
        if (options.followLinks) open.pop_back();
      } else if (fs::is_regular_file(status)) {
        uint64_t size = fs::file_size(path, sec);
        if (sec) {
          errors.push_back(shown + ": cannot read its size: " + sec.message());
        } else if (size >= kSizeLimit) {
          errors.push_back(shown + ": " + std::to_string(size) +
                           " bytes; a file must stay below 2 GiB (2147483648 bytes)");
        } else {
          entries.push_back(Entry{false, child.wire, path, size, child.relative});
        }
      } else {
        const char* kind = fs::is_fifo(status)      ? "a FIFO"
                           : fs::is_socket(status)  ? "a socket"
                           : fs::is_block_file(status) || fs::is_character_file(status) ? "a device"
                                                                                       : "not a regular file";
        errors.push_back(shown + ": " + kind + "; only folders and regular files are packed");
      }
    }
  }
};

// Sequential reader of a gzip (or plain) package that keeps the uncompressed offset.
class GzReader {
 public:
  explicit GzReader(const fs::path& path) : file_(gzopen(path.string().c_str(), "rb")) {
    if (file_) gzbuffer(file_, kGzBuffer);
  }
  ~GzReader() {
    if (file_) gzclose(file_);
  }
  GzReader(const GzReader&) = delete;
  GzReader& operator=(const GzReader&) = delete;

  bool Open() const { return file_ != nullptr; }
  bool Direct() { return gzdirect(file_) != 0; }
  uint64_t Offset() const { return offset_; }
  // Reads up to size bytes; returns how many. A gzip error stops reading with error set.
  size_t Read(void* into, size_t size) {
    size_t done = 0;
    while (done < size && error_.empty()) {
      unsigned want = static_cast<unsigned>(std::min<size_t>(size - done, kChunk));
      int got = gzread(file_, static_cast<unsigned char*>(into) + done, want);
      if (got < 0) {
        int code = 0;
        const char* text = gzerror(file_, &code);
        error_ = std::string("corrupt gzip data: ") + (text ? text : "read error");
        break;
      }
      if (got == 0) {
        int code = 0;
        const char* text = gzerror(file_, &code);
        if (code == Z_BUF_ERROR) error_ = std::string("gzip data cut short: ") + (text ? text : "unexpected end");
        break;
      }
      done += static_cast<size_t>(got);
      offset_ += static_cast<uint64_t>(got);
    }
    return done;
  }
  // Skips size bytes; returns how many could be skipped.
  uint64_t Skip(uint64_t size) {
    std::vector<unsigned char> scratch(static_cast<size_t>(std::min<uint64_t>(size, kChunk)));
    uint64_t done = 0;
    while (done < size) {
      size_t got = Read(scratch.data(), static_cast<size_t>(std::min<uint64_t>(size - done, scratch.size())));
      if (got == 0) break;
      done += got;
    }
    return done;
  }
  const std::string& Error() const { return error_; }

 private:
  gzFile file_;
  uint64_t offset_ = 0;
  std::string error_;
};

}  // namespace

bool CheckName(const std::string& name, size_t maxBytes, std::string& why) {
  if (name.size() > maxBytes) {
    why = "name of " + std::to_string(name.size()) + " bytes; at most " + std::to_string(maxBytes) + " fit";
    return false;
  }
  if (size_t bad = protocol::FirstMalformedCp949(name); bad != std::string::npos) {
    why = "not code page 949: code page 949 has no character for the bytes " +
          EscapeBytes(std::string_view(name).substr(bad, 2)) + " at byte " + std::to_string(bad + 1) +
          ", and the clients refuse the name";
    return false;
  }
  const char* reason = nullptr;
  if (!install::IsSafeRelativePath(name.c_str(), &reason)) {
    why = std::string("the client refuses this name (") + (reason ? reason : "unsafe") + ")";
    return false;
  }
  return true;
}

bool CollectTree(const fs::path& source, std::vector<Entry>& entries, std::vector<std::string>& errors,
                 const CollectOptions& options, size_t* composed) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    errors.push_back(ShownPath(source) + ": no such folder");
    return false;
  }
  Walker walker{options, fs::canonical(source, ec), entries, errors, {}, 0};
  walker.open.push_back(walker.canonicalSource);
  walker.Walk(source, fs::path(), std::string());
  if (composed != nullptr) *composed = walker.composed;
  return errors.empty();
}

bool WritePackage(const std::vector<Entry>& entries, const fs::path& output, int level, std::string& error,
                  const Progress& progress) {
  fs::path part = output;
  part += ".part";
  char mode[8];
  std::snprintf(mode, sizeof mode, "wb%d", std::clamp(level, 1, 9));
  gzFile out = gzopen(part.string().c_str(), mode);
  if (!out) {
    error = "cannot create " + ShownPath(part);
    return false;
  }
  gzbuffer(out, kGzBuffer);
  std::vector<char> buffer(kChunk);
  uint64_t files = 0, bytes = 0;
  auto fail = [&](std::string why) {
    error = std::move(why);
    gzclose(out);
    std::error_code ec;
    fs::remove(part, ec);
    return false;
  };
  auto put = [&](const void* data, size_t size) {
    return size == 0 || gzwrite(out, data, static_cast<unsigned>(size)) == static_cast<int>(size);
  };
  for (const Entry& e : entries) {
    unsigned char head[2] = {e.folder ? package::kCodeFolder : package::kCodeFile,
                             static_cast<unsigned char>(e.name.size() + 1)};
    if (!put(head, 2) || !put(e.name.c_str(), e.name.size() + 1)) return fail("cannot write " + ShownPath(part));
    if (e.folder) continue;
    unsigned char size[4];
    le::PutU32(size, static_cast<uint32_t>(e.size));
    if (!put(size, 4)) return fail("cannot write " + ShownPath(part));
    // Opened as listed: a file swapped for a link, a FIFO or a device meanwhile is refused
    // (and a FIFO never holds the build up).
    SourceFile in;
    std::string why;
    if (!in.Open(e.path, false, why)) return fail(ShownPath(e.path) + ": " + why);
    uint64_t left = e.size;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      size_t got = 0;
      while (got < want) {
        long long n = in.Read(buffer.data() + got, want - got);
        if (n < 0) return fail("cannot read " + ShownPath(e.path));
        if (n == 0) return fail(ShownPath(e.path) + ": shorter than when it was listed");
        got += static_cast<size_t>(n);
      }
      if (!put(buffer.data(), want)) return fail("cannot write " + ShownPath(part));
      left -= want;
      bytes += want;
    }
    char probe;
    if (in.Read(&probe, 1) != 0) return fail(ShownPath(e.path) + ": grew while it was packed");
    ++files;
    if (progress) progress(files, bytes);
  }
  static const unsigned char kEnd[3] = {package::kCodeEnd, 1, 0};
  if (!put(kEnd, sizeof kEnd)) return fail("cannot write " + ShownPath(part));
  int closed = gzclose(out);
  std::error_code ec;
  if (closed != Z_OK) {
    fs::remove(part, ec);
    error = "cannot finish " + ShownPath(part);
    return false;
  }
  fs::rename(part, output, ec);
  if (ec) {
    fs::remove(part, ec);
    error = "cannot rename " + ShownPath(part) + " to " + ShownPath(output) + ": " + ec.message();
    return false;
  }
  return true;
}

ReadResult ReadPackage(const fs::path& path, const std::function<void(const Record&)>& onRecord) {
  ReadResult result;
  GzReader in(path);
  auto malformed = [&](uint64_t offset, std::string problem) {
    if (!in.Error().empty()) problem += " (" + in.Error() + ")";
    result.problem = std::move(problem);
    result.problemOffset = offset;
    return result;
  };
  if (!in.Open()) return malformed(0, "cannot open " + ShownPath(path));
  std::set<std::string> folders;
  for (uint64_t index = 1;; ++index) {
    Record r;
    r.offset = in.Offset();
    unsigned char head[2];
    if (in.Read(head, 1) != 1) {
      if (index == 1) result.compressed = !in.Direct();
      return malformed(r.offset, "the package ends without an end record");
    }
    if (index == 1) result.compressed = !in.Direct();
    std::string where = "record " + std::to_string(index) + ": ";
    if (in.Read(head + 1, 1) != 1) return malformed(r.offset, where + "cut short before its name length");
    r.code = static_cast<char>(head[0]);
    if (head[1] == 0) return malformed(r.offset, where + "name length 0");
    char name[package::kMaxNameBytes];
    size_t got = in.Read(name, head[1]);
    if (got != head[1])
      return malformed(r.offset, where + "name cut short (" + std::to_string(got) + " of " + std::to_string(head[1]) +
                                     " bytes)");
    const void* nul = std::memchr(name, 0, head[1]);
    if (!nul) return malformed(r.offset, where + "name without its NUL");
    r.name.assign(name, static_cast<size_t>(static_cast<const char*>(nul) - name));
    if (head[0] == package::kCodeEnd) {
      result.trailingBytes = in.Skip(UINT64_MAX);
      if (!in.Error().empty()) return malformed(in.Offset(), "after the end record");
      if (result.trailingBytes) result.notes.push_back(std::to_string(result.trailingBytes) +
                                                       " bytes after the end record are never read");
      if (!result.compressed) result.notes.push_back("not gzip data: the client reads it as it is");
      result.ok = true;
      if (onRecord) onRecord(r);
      return result;
    }
    if (head[0] != package::kCodeFolder && head[0] != package::kCodeFile) {
      char text[64];
      std::snprintf(text, sizeof text, "unknown record code 0x%02x", head[0]);
      return malformed(r.offset, where + text);
    }
    std::string why;
    if (!CheckName(r.name, kMaxRecordName, why)) return malformed(r.offset, where + ShownCp949(r.name) + ": " + why);
    size_t cut = r.name.find_last_of("\\/");
    if (cut != std::string::npos && !folders.count(r.name.substr(0, cut)))
      result.notes.push_back(ShownCp949(r.name) + ": its folder is not created earlier in the package, so it must exist "
                                      "on the player's machine");
    if (head[0] == package::kCodeFolder) {
      folders.insert(r.name);
      ++result.folders;
    } else {
      unsigned char size[4];
      if (in.Read(size, 4) != 4) return malformed(r.offset, where + ShownCp949(r.name) + ": file record without its size");
      r.size = le::GetU32(size);
      if (r.size >= kSizeLimit) return malformed(r.offset, where + ShownCp949(r.name) + ": size of 2 GiB or more");
      uint64_t skipped = in.Skip(r.size);
      if (skipped != r.size)
        return malformed(r.offset, where + ShownCp949(r.name) + ": content cut short (" + std::to_string(skipped) + " of " +
                                       std::to_string(r.size) + " bytes)");
      ++result.files;
      result.contentBytes += r.size;
    }
    if (onRecord) onRecord(r);
  }
}

}  // namespace pack
