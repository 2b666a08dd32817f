/*
 * Lists a source folder as package entries, writes such a list as a gzip-compressed record stream,
 * and reads a package back record by record. CollectTree runs a Walker that recurses through the
 * tree and appends to the caller's entry and error vectors. WritePackage takes entries in the
 * order given and reads each file's content from disk at that point. It relies on names and sizes
 * that CollectTree has already limited, because it puts them into one-byte and four-byte fields
 * without testing them. ReadPackage pulls records through GzReader, whose uncompressed offset
 * locates a malformed record.
 */
#include "package.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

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

// 262144 bytes. zlib accepts a buffer size only before the first read or write on a handle, so
// gzbuffer has to directly follow gzopen.
constexpr unsigned kGzBuffer = 256u << 10;
// 1 MiB, the largest piece passed to zlib in one call. gzread and gzwrite take an unsigned length
// but return an int, so a piece must fit in an int.
constexpr size_t kChunk = size_t{1} << 20;

// State of one CollectTree run. The references point at the caller's objects, so a Walker must not
// outlive that call. Problems are appended to errors and the walk goes on, so one run reports as
// many of them as it can reach.
struct Walker {
  const CollectOptions& options;
  fs::path canonicalSource;
  std::vector<Entry>& entries;
  std::vector<std::string>& errors;
  std::vector<fs::path> open;  // canonical folders being walked, for links back into them
  size_t composed = 0;

  // Compares whole path components, not text: for source /a/b, target /a/c gives "../c" and is
  // outside, while /a/b/..x gives "..x" and is inside. The source itself gives "." and passes
  // here; WalkFolder then refuses it as a folder already being walked. Both paths must be
  // canonical.
  bool Inside(const fs::path& target) const {
    auto rel = target.lexically_relative(canonicalSource);
    return !rel.empty() && *rel.begin() != "..";
  }

  struct Child {
    std::string wire;
    fs::path path, relative;
    fs::file_status status;
  };

  void Walk(const fs::path& folder, const fs::path& relative, const std::string& wire) {
    for (const Child& child : Children(folder, relative, wire)) {
      std::string why;
      // A refused folder is skipped with everything below it, so one bad folder name gives one
      // error instead of one for each file inside.
      if (!CheckName(child.wire, kMaxRecordName, why)) {
        errors.push_back(ShownCp949(child.wire) + ": " + why);
        continue;
      }
      const std::string shown = ShownPath(child.relative);
      fs::path path = child.path;
      fs::file_status status = child.status;
      // FollowLink replaces path and status with the target's, so the tests below see what the
      // link points to. child.wire stays the link's own name, which is the name that gets packed.
      if (fs::is_symlink(status) && !FollowLink(shown, path, status)) continue;
      if (fs::is_directory(status)) {
        WalkFolder(child, path, shown);
      } else if (fs::is_regular_file(status)) {
        AddFile(child, path, shown);
      } else {
        const char* kind = fs::is_fifo(status)                                          ? "a FIFO"
                           : fs::is_socket(status)                                      ? "a socket"
                           : fs::is_block_file(status) || fs::is_character_file(status) ? "a device"
                                                                                        : "not a regular file";
        errors.push_back(shown + ": " + kind + "; only folders and regular files are packed");
      }
    }
  }

  // The entries of folder whose names can be packed, in byte order of their names in
  // code page 949, so that the same tree always gives the same package.
  std::vector<Child> Children(const fs::path& folder, const fs::path& relative, const std::string& wire) {
    std::error_code ec;
    std::vector<Child> children;
    fs::directory_iterator it(folder, ec), end;
    if (ec) {
      errors.push_back("cannot read " + ShownPath(folder) + ": " + ec.message());
      return children;
    }
    // A failing increment turns the iterator into the end iterator and sets ec, so the loop ends
    // and the test after it reports the error. Children read until then are still returned.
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
      // symlink_status does not follow links, so a link arrives in Walk as a link and has to pass
      // FollowLink.
      std::error_code sec;
      fs::file_status status = it->symlink_status(sec);
      if (sec) {
        errors.push_back(ShownPath(childRelative) + ": " + sec.message());
        continue;
      }
      if (nfd) ++composed;
      std::string childWire = wire;
      if (!childWire.empty()) childWire += '\\';
      childWire += name;
      children.push_back(Child{std::move(childWire), it->path(), childRelative, status});
    }
    if (ec) errors.push_back("cannot read " + ShownPath(folder) + ": " + ec.message());
    // std::string compares bytes as unsigned, so Hangul lead bytes sort after ASCII. The children
    // share one prefix, so this orders them by their own names. Equal names end up side by side,
    // which the duplicate check below needs.
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.wire < b.wire; });
    // Two names on disk can become one in code page 949 (Hangul written composed and
    // decomposed): the package would hold two records of one name.
    for (size_t i = 1; i < children.size(); ++i)
      if (children[i].wire == children[i - 1].wire)
        errors.push_back(ShownPath(children[i - 1].relative) + " and " + ShownPath(children[i].relative) +
                         " are one name in code page 949 (" + ShownCp949(children[i].wire) + "); rename one of them");
    return children;
  }

  // A symbolic link at path: with --follow-links and a target inside the tree, path and
  // status become the target's; otherwise false, with the error.
  bool FollowLink(const std::string& shown, fs::path& path, fs::file_status& status) {
    std::error_code sec;
    fs::path target = fs::read_symlink(path, sec);
    if (!options.followLinks) {
      errors.push_back(shown + ": a symbolic link (to " + ShownPath(target) +
                       "); links are not packed (--follow-links packs those that stay inside the tree)");
      return false;
    }
    // canonical resolves every link on the way, so a chain that leaves the tree at any step is
    // judged by where it ends. It fails for a dangling link or a loop of links.
    fs::path resolved = fs::canonical(path, sec);
    if (sec) {
      errors.push_back(shown + ": a symbolic link to " + ShownPath(target) +
                       ", which cannot be followed: " + sec.message());
      return false;
    }
    if (!Inside(resolved)) {
      errors.push_back(shown + ": a symbolic link to " + ShownPath(target) + ", outside the source tree");
      return false;
    }
    // If this fails, status is neither a folder nor a regular file, and Walk reports the entry as
    // not a regular file.
    status = fs::symlink_status(resolved, sec);
    path = resolved;
    return true;
  }

  // The folder's entry, then what it holds; a link back into a folder being walked is an
  // error, not a loop.
  void WalkFolder(const Child& child, const fs::path& path, const std::string& shown) {
    // open holds the chain of folders from the source down to this one, not every folder seen. Two
    // links to the same folder side by side are therefore both packed, while a link to a parent is
    // refused. Without followed links a folder cannot contain itself, so the check is left out.
    if (options.followLinks) {
      std::error_code sec;
      fs::path canonical = fs::canonical(path, sec);
      if (std::find(open.begin(), open.end(), canonical) != open.end()) {
        errors.push_back(shown + ": a link to a folder that holds it; packing it would never end");
        return;
      }
      open.push_back(canonical);
    }
    // Pushed before the recursion, so that a folder's record comes ahead of the records for what
    // it holds.
    entries.push_back(Entry{true, child.wire, path, 0, child.relative});
    Walk(path, child.relative, child.wire);
    if (options.followLinks) open.pop_back();
  }

  // The size recorded here is a promise: WritePackage writes it ahead of the content and fails if
  // the file has since become shorter or longer. A size of 2147483647 passes and 2147483648 does
  // not.
  void AddFile(const Child& child, const fs::path& path, const std::string& shown) {
    std::error_code sec;
    uint64_t size = fs::file_size(path, sec);
    if (sec) {
      errors.push_back(shown + ": cannot read its size: " + sec.message());
    } else if (size >= kSizeLimit) {
      errors.push_back(shown + ": " + std::to_string(size) + " bytes; a file must stay below 2 GiB (2147483648 bytes)");
    } else {
      entries.push_back(Entry{false, child.wire, path, size, child.relative});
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
    // gzread may return less than asked, so the loop goes on until size is reached, the data ends
    // or an error is set. Once error_ is set, later calls return 0 at once, so callers may test
    // just the count and look at Error() afterwards.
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
        // Zero bytes can mean a proper end or a gzip stream that stops in the middle. zlib tells
        // them apart with Z_BUF_ERROR, and without this test a truncated download would look like
        // a complete one.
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
    // Skipping still decompresses every byte, so damage inside skipped content is found too. For
    // size 0 the scratch buffer is empty and the loop does not run.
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
  // The position in the message counts from 1. Two bytes are shown because a code page 949
  // character takes up to two; substr gives just one when the bad byte is the last.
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

// Appends to entries and errors without clearing them. The result is errors.empty(), so an error
// already in the vector on entry makes the call return false.
bool CollectTree(const fs::path& source, std::vector<Entry>& entries, std::vector<std::string>& errors,
                 const CollectOptions& options, size_t* composed) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) {
    errors.push_back(ShownPath(source) + ": no such folder");
    return false;
  }
  Walker walker{options, fs::canonical(source, ec), entries, errors, {}, 0};
  // The source is the first open folder, so a link back to the top of the tree is caught like a
  // link to any other parent.
  walker.open.push_back(walker.canonicalSource);
  walker.Walk(source, fs::path(), std::string());
  if (composed != nullptr) *composed = walker.composed;
  return errors.empty();
}

// The temporary file is the output name plus ".part", in the same folder, so the final rename
// stays within one file system and can replace an older package in one step.
bool WritePackage(const std::vector<Entry>& entries, const fs::path& output, int level, std::string& error,
                  const Progress& progress) {
  fs::path part = output;
  part += ".part";
  char mode[8];
  // Level 0 becomes "wb1" and 12 becomes "wb9".
  std::snprintf(mode, sizeof mode, "wb%d", std::clamp(level, 1, 9));
  gzFile out = gzopen(part.string().c_str(), mode);
  if (!out) {
    error = "cannot create " + ShownPath(part);
    return false;
  }
  gzbuffer(out, kGzBuffer);
  std::vector<char> buffer(kChunk);
  uint64_t files = 0, bytes = 0;
  // Closes the handle before removing the file and returns false, so a caller can write "return
  // fail(...)". It must not be used once out has been closed.
  auto fail = [&](std::string why) {
    error = std::move(why);
    gzclose(out);
    std::error_code ec;
    fs::remove(part, ec);
    return false;
  };
  // gzwrite returns 0 on an error, so an empty write is answered without calling it. Callers pass
  // at most kChunk bytes, which fits the int it returns.
  auto put = [&](const void* data, size_t size) {
    return size == 0 || gzwrite(out, data, static_cast<unsigned>(size)) == static_cast<int>(size);
  };
  for (const Entry& e : entries) {
    // The length byte counts the NUL. Folder "a\b" is written as the code, 4, then a, \, b and
    // NUL. A 254-byte name gives 255; one byte more would wrap to 0, which ReadRecordName rejects.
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
      // Fills the whole piece before it is written, since one Read may return less than asked.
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
    // The size is already in the stream, so extra content cannot be added to the record. Anything
    // but end of file here, a read error included, fails the build.
    char probe;
    if (in.Read(&probe, 1) != 0) return fail(ShownPath(e.path) + ": grew while it was packed");
    ++files;
    if (progress) progress(files, bytes);
  }
  // The end record has the same shape as the others: its code, name length 1, and the NUL of an
  // empty name.
  static const unsigned char kEnd[3] = {package::kCodeEnd, 1, 0};
  if (!put(kEnd, sizeof kEnd)) return fail("cannot write " + ShownPath(part));
  // gzclose flushes the last compressed data and the gzip trailer, so a full disk may show up only
  // here. The handle is gone afterwards even on failure, which is why fail is not used.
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

namespace {

// The name length and the name after a record's code: empty, or what is wrong with them.
// A name that is used must carry its NUL; the end record's is read and ignored, as the
// client does, so without one it is all its bytes.
std::string ReadRecordName(GzReader& in, bool used, std::string& out) {
  unsigned char length = 0;
  if (in.Read(&length, 1) != 1) return "cut short before its name length";
  if (length == 0) return "name length 0";
  // length comes from the package and goes straight to Read, so this buffer has to hold 255 bytes,
  // the most one byte can say.
  char name[package::kMaxNameBytes];
  const size_t got = in.Read(name, length);
  if (got != length) {
    std::string problem = "name cut short (";
    problem += std::to_string(got);
    problem += " of ";
    problem += std::to_string(length);
    problem += " bytes)";
    return problem;
  }
  const void* nul = std::memchr(name, 0, length);
  if (!nul && used) return "name without its NUL";
  // The name ends at the first NUL, and bytes after it within length are dropped.
  out.assign(name, nul ? static_cast<size_t>(static_cast<const char*>(nul) - name) : size_t{length});
  return {};
}

// A file record's size, then its content, skipped: empty, or what is wrong with them.
std::string SkipFileContent(GzReader& in, Record& r) {
  unsigned char size[4];
  if (in.Read(size, 4) != 4) return "file record without its size";
  r.size = le::GetU32(size);
  if (r.size >= kSizeLimit) return "size of 2 GiB or more";
  const uint64_t skipped = in.Skip(r.size);
  if (skipped != r.size)
    return "content cut short (" + std::to_string(skipped) + " of " + std::to_string(r.size) + " bytes)";
  return {};
}

// A folder or file record after its name: the name's checks, then a file's content, counted
// into result. Empty, or what is wrong with the record. folders: the package's folders so far.
std::string TakeRecord(GzReader& in, unsigned char code, Record& r, std::set<std::string>& folders,
                       ReadResult& result) {
  std::string why;
  if (!CheckName(r.name, kMaxRecordName, why)) return why;
  // For "a\b\c.txt" this looks for folder "a\b", compared byte for byte. A missing parent gives a
  // note and the record is still accepted.
  size_t cut = r.name.find_last_of("\\/");
  if (cut != std::string::npos && !folders.count(r.name.substr(0, cut)))
    result.notes.push_back(ShownCp949(r.name) +
                           ": its folder is not created earlier in the package; the client creates it "
                           "when the file is put in place");
  // A repeated folder record is accepted and counted again, though the set holds its name once.
  if (code == package::kCodeFolder) {
    folders.insert(r.name);
    ++result.folders;
    return {};
  }
  why = SkipFileContent(in, r);
  if (!why.empty()) return why;
  // A path the package names as a folder and then as a file can be neither.
  if (folders.count(r.name)) return "a folder of this name comes earlier in the package; the client refuses the file";
  ++result.files;
  result.contentBytes += r.size;
  return {};
}

}  // namespace

// Stops at the first malformed record; the counts in the result then cover the records before it.
// ok becomes true at a single place, after the end record and the rest of the stream have been
// read without an error.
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
    // Taken before the code byte is read. A folder "a" takes 1 + 1 + 2 = 4 bytes, so the record
    // after it starts 4 further on.
    r.offset = in.Offset();
    unsigned char code = 0;
    const bool read = in.Read(&code, 1) == 1;
    // Asked after the first read, when zlib has already looked at the header and decided whether
    // the data is gzip.
    if (index == 1) result.compressed = !in.Direct();
    if (!read) return malformed(r.offset, "the package ends without an end record");
    const std::string where = "record " + std::to_string(index) + ": ";
    r.code = static_cast<char>(code);
    const std::string nameProblem = ReadRecordName(in, code != package::kCodeEnd, r.name);
    if (!nameProblem.empty()) return malformed(r.offset, where + nameProblem);
    if (code == package::kCodeEnd) {
      // Reading on to the end lets zlib reach the gzip trailer and compare its checksum, so damage
      // is found even when every record looked right.
      result.trailingBytes = in.Skip(UINT64_MAX);
      if (!in.Error().empty()) return malformed(in.Offset(), "after the end record");
      if (result.trailingBytes)
        result.notes.push_back(std::to_string(result.trailingBytes) + " bytes after the end record are never read");
      if (!result.compressed) result.notes.push_back("not gzip data: the client reads it as it is");
      result.ok = true;
      if (onRecord) onRecord(r);
      return result;
    }
    if (code != package::kCodeFolder && code != package::kCodeFile) {
      char text[64];
      std::snprintf(text, sizeof text, "unknown record code 0x%02x", code);
      return malformed(r.offset, where + text);
    }
    // "record 3: name: what is wrong".
    auto ofNamed = [&](const std::string& problem) {
      std::string text = where;
      text += ShownCp949(r.name);
      text += ": ";
      text += problem;
      return text;
    };
    const std::string problem = TakeRecord(in, code, r, folders, result);
    if (!problem.empty()) return malformed(r.offset, ofNamed(problem));
    // Runs after a file's content has been skipped, so r.size is set and the content is known to
    // be complete. The end record is passed to onRecord as well, from its own branch above.
    if (onRecord) onRecord(r);
  }
}

}  // namespace pack
