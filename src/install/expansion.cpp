// What becomes of a received file: ".kgz" files are expanded with zlib's gzip reader and
// the package inside is unpacked; every other file stays as received.
#include <cstdio>
#include <cstring>
#include <string>

#include "ui/dlg_item.h"
#include "ui/message_box.h"
#include "ui/message_catalogue.h"
#include "ui/trace.h"
#include "install/installer.h"
#include "port/files.h"

namespace {

constexpr char kCompressedSuffix[] = ".kgz";
constexpr size_t kSuffixLength = sizeof kCompressedSuffix - 1;

// Larger reads than the format needs: the copied bytes are the same, the copy is faster.
constexpr unsigned kGzipBufferBytes = 128 * 1024;
constexpr unsigned kCopyChunkBytes = 64 * 1024;

// True when name is a file we may read. On POSIX a folder opens for reading as well, but
// no byte can be read from it; it must be left alone like on Windows, where it does not
// open at all.
bool IsReadableFile(const char* name) {
  FILE* f = port::OpenFile(name, "rb");
  if (f == nullptr) return false;
  bool readable = std::getc(f) != EOF || !std::ferror(f);
  std::fclose(f);
  return readable;
}

}  // namespace

bool HasExtension(const char* name, const char* extension) {
  const char* dot = std::strchr(name, '.');
  return dot != nullptr && std::strcmp(dot + 1, extension) == 0;
}

bool GunzipCopy(gzFile in, FILE* out) {
  static_assert(kCopyChunkBytes <= 0x7FFFFFFF, "gzread returns an int");
  unsigned char buffer[kCopyChunkBytes];
  for (;;) {
    int got = gzread(in, buffer, kCopyChunkBytes);
    if (got < 0) {
      TraceHook("gzread:err");
      std::fclose(out);
      gzclose(in);
      return false;
    }
    if (got == 0) {
      if (std::fclose(out) != 0) {
        TraceHook("fclose:err");
        gzclose(in);
        return false;
      }
      // A gzip stream cut short reads like a shorter one; only the close tells.
      if (gzclose(in) != Z_OK) {
        TraceHook("gzclose:err");
        return false;
      }
      return true;
    }
    if (std::fwrite(buffer, 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) {
      TraceHook("fwrite:err");
      std::fclose(out);
      gzclose(in);
      return false;
    }
  }
}

bool ExpandFile(const char* name) {
  size_t length = std::strlen(name);
  if (length <= kSuffixLength) return false;
  if (std::strcmp(name + length - kSuffixLength, kCompressedSuffix) != 0) return false;
  std::string target(name, length - kSuffixLength);

  gzFile in = gzopen(port::NativePath(name).c_str(), "rb");
  if (in == nullptr) {
    MessageBoxF("open:read error", "%s", name);
    return false;
  }
  gzbuffer(in, kGzipBufferBytes);
  FILE* out = port::OpenFile(target.c_str(), "wb");
  if (out == nullptr) {
    gzclose(in);
    MessageBoxF("open:write error", "%s", target.c_str());
    return false;
  }
  TraceHook("unzip %s -> %s", name, target.c_str());
  bool ok = GunzipCopy(in, out);
  port::RemoveFile(name);
  return ok;
}

bool InstallFile(const char* name, InstallSink& sink) {
  if (!HasExtension(name, "kgz")) return true;
  // Every name treated as compressed has its first "." at the suffix, so the base name
  // is also the expansion target.
  std::string base(name, static_cast<size_t>(std::strchr(name, '.') - name));
  // A stale expanded package from an earlier run never survives into this one.
  if (IsReadableFile(base.c_str())) port::RemoveFile(base.c_str());

  DlgItem& status = sink.StatusLine();
  status.SetTextF(Translate("%s 파일의 압축을 풉니다"), name);
  if (!ExpandFile(name)) {
    status.SetTextF(Translate("%s 압축을 푸는데 실패했습니다"), name);
    return false;
  }
  status.SetTextF(Translate("%s 파일 묶음을 풉니다"), name);
  bool unpacked = UnpackPackage(base.c_str(), sink);
  port::RemoveFile(base.c_str());
  return unpacked;
}
