// kespack: builds, lists, verifies and extracts patch packages (.kgz) and publishes a
// folder as the next patch of a patch root. See docs/kespack.md.
#include <zlib.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>

#include "ui/dlg_item.h"
#include "ui/message_catalogue.h"
#include "ui/ui.h"
#include "install/installer.h"
#include "package.h"
#include "publish.h"
#include "sign.h"

namespace fs = std::filesystem;

namespace {

// The client's unpacker talks to a progress dialog and message boxes; here its status
// lines go to stdout and its boxes to stderr, and a box means the package is not sound.
class PrintingUi : public ui::UserInterface {
 public:
  bool SetItemText(ui::WindowHandle, int, const char* text) override {
    std::printf("  %s\n", text);
    return true;
  }
  bool SetProgressPos(ui::WindowHandle, int, int) override { return true; }
  bool SetProgressRange(ui::WindowHandle, int, int) override { return true; }
  bool SetCaption(ui::WindowHandle, const char*) override { return true; }
  ui::Answer ShowMessageBox(ui::WindowHandle, const char* text, const char* caption, ui::Buttons buttons) override {
    std::fprintf(stderr, "kespack extract: %s: %s\n", caption, text);
    ++boxes;
    return buttons == ui::Buttons::YesNo ? ui::Answer::No : ui::Answer::Ok;
  }
  void ShowNoticeDialog(ui::NoticeDialogHandler&) override {}
  ui::WindowHandle MainWindow() override { return nullptr; }
  int boxes = 0;
};

class ExtractSink : public InstallSink {
 public:
  ExtractSink() { status_.Bind(&tag_, 1000); }
  DlgItem& StatusLine() override { return status_; }
  void RecordPatch() override { recorded = true; }
  bool recorded = false;

 private:
  int tag_ = 0;
  DlgItem status_;
};

// Restores the current folder on every way out.
class FolderGuard {
 public:
  explicit FolderGuard(const fs::path& into) : saved_(fs::current_path()) { fs::current_path(into); }
  ~FolderGuard() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  fs::path saved_;
};

int Build(const fs::path& source, const fs::path& output, int level, bool verbose) {
  std::vector<pack::Entry> entries;
  std::vector<std::string> errors;
  if (!pack::CollectTree(source, entries, errors)) {
    for (const std::string& e : errors) std::cerr << "kespack build: " << e << "\n";
    return 1;
  }
  std::error_code ec;
  fs::path absoluteOut = fs::weakly_canonical(fs::absolute(output), ec);
  fs::path absoluteSource = fs::weakly_canonical(fs::absolute(source), ec);
  auto rel = absoluteOut.lexically_relative(absoluteSource);
  if (!rel.empty() && *rel.begin() != "..") {
    std::cerr << "kespack build: the output " << output.string() << " lies inside " << source.string()
              << "; write it elsewhere\n";
    return 1;
  }
  std::string name = output.filename().string();
  if (!HasExtension(name.c_str(), "kgz"))
    std::cerr << "kespack build: note: the client expands only names whose one dot begins \".kgz\"; " << name
              << " would be kept as it is\n";
  if (verbose)
    for (const pack::Entry& e : entries)
      std::printf("%c %10llu  %s\n", e.folder ? 'd' : 'f', static_cast<unsigned long long>(e.size), e.name.c_str());
  auto last = std::chrono::steady_clock::now();
  std::string error;
  bool ok = pack::WritePackage(entries, output, level, error, [&](uint64_t files, uint64_t bytes) {
    auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::seconds(1)) return;
    last = now;
    std::fprintf(stderr, "kespack build: %llu files, %llu MiB so far\n", static_cast<unsigned long long>(files),
                 static_cast<unsigned long long>(bytes >> 20));
  });
  if (!ok) {
    std::cerr << "kespack build: " << error << "\n";
    return 1;
  }
  uint64_t folders = 0, files = 0, bytes = 0;
  for (const pack::Entry& e : entries) {
    (e.folder ? folders : files) += 1;
    bytes += e.size;
  }
  std::printf("built %s: %llu folders, %llu files, %llu bytes, %llu bytes compressed\n", output.string().c_str(),
              static_cast<unsigned long long>(folders), static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(fs::file_size(output, ec)));
  return 0;
}

void PrintMalformed(const char* command, const fs::path& path, const pack::ReadResult& r) {
  std::fprintf(stderr, "kespack %s: %s: malformed at offset %llu: %s\n", command, path.string().c_str(),
               static_cast<unsigned long long>(r.problemOffset), r.problem.c_str());
}

int List(const fs::path& path) {
  pack::ReadResult r = pack::ReadPackage(path, [](const pack::Record& rec) {
    if (rec.code == 'e') return;
    std::printf("%c %10u  %s\n", rec.code, rec.size, rec.name.c_str());
  });
  if (!r.ok) {
    PrintMalformed("list", path, r);
    return 1;
  }
  std::printf("%llu folders, %llu files, %llu bytes\n", static_cast<unsigned long long>(r.folders),
              static_cast<unsigned long long>(r.files), static_cast<unsigned long long>(r.contentBytes));
  return 0;
}

int Verify(const std::vector<fs::path>& paths) {
  int status = 0;
  for (const fs::path& path : paths) {
    pack::ReadResult r = pack::ReadPackage(path);
    if (!r.ok) {
      PrintMalformed("verify", path, r);
      status = 1;
      continue;
    }
    for (const std::string& note : r.notes) std::printf("%s: note: %s\n", path.string().c_str(), note.c_str());
    std::printf("%s: ok: %llu folders, %llu files, %llu bytes\n", path.string().c_str(),
                static_cast<unsigned long long>(r.folders), static_cast<unsigned long long>(r.files),
                static_cast<unsigned long long>(r.contentBytes));
  }
  return status;
}

int Extract(const fs::path& path, const fs::path& into) {
  std::error_code ec;
  fs::create_directories(into, ec);
  if (!fs::is_directory(into, ec)) {
    std::cerr << "kespack extract: cannot create the folder " << into.string() << "\n";
    return 1;
  }
  gzFile in = gzopen(path.string().c_str(), "rb");
  if (!in) {
    std::cerr << "kespack extract: cannot open " << path.string() << "\n";
    return 1;
  }
  // Expanded outside the target folder, so no name in the package can meet it.
  std::random_device random;
  fs::path expanded =
      fs::temp_directory_path(ec) / ("kespack-" + std::to_string(random()) + "-" + std::to_string(random()) + ".pkg");
  FILE* out = std::fopen(expanded.string().c_str(), "wb");
  if (!out) {
    gzclose(in);
    std::cerr << "kespack extract: cannot create " << expanded.string() << "\n";
    return 1;
  }
  if (!GunzipCopy(in, out)) {
    fs::remove(expanded, ec);
    std::cerr << "kespack extract: " << path.string() << ": corrupt gzip data\n";
    return 1;
  }
  PrintingUi printing;
  ui::SetCurrent(&printing);
  FillMessageCatalogue();
  ExtractSink sink;
  bool unpacked = false;
  {
    FolderGuard guard(into);
    unpacked = UnpackPackage(expanded.string().c_str(), sink);
  }
  ui::SetCurrent(nullptr);
  fs::remove(expanded, ec);
  if (!unpacked || printing.boxes > 0 || !sink.recorded) {
    std::cerr << "kespack extract: " << path.string() << " did not unpack cleanly into " << into.string() << "\n";
    return 1;
  }
  std::printf("extracted %s into %s\n", path.string().c_str(), into.string().c_str());
  return 0;
}

// Makes the publisher's key pair in dir (created if missing, readable by its owner only).
int Keygen(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  if (!fs::is_directory(dir, ec)) {
    std::cerr << "kespack keygen: cannot create the folder " << dir.string() << "\n";
    return 1;
  }
  fs::path secret = dir / "secret.pem", pub = dir / "public.pem";
  if (!pack::GenerateP256KeyPair(secret.string().c_str(), pub.string().c_str())) {
    std::cerr << "kespack keygen: no key made; an existing key is never overwritten\n";
    return 1;
  }
  std::printf("made %s (secret: keep it offline, readable by you only) and %s (build the client with "
              "-DKESPATCH_PUBLISHER_KEY=%s)\n",
              secret.string().c_str(), pub.string().c_str(), fs::absolute(pub).string().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kespack: builds, lists, verifies and extracts Kestravo patch packages (.kgz),\n"
               "and publishes a folder as the next patch of a patch root."};
  app.require_subcommand(1);

  std::string source, output, package, into, root;
  int level = 6;
  bool verbose = false;
  CLI::App* build = app.add_subcommand("build", "Pack the folder SRC_DIR into a .kgz package");
  build->add_option("SRC_DIR", source, "Folder to pack")->required();
  build->add_option("-o,--output", output, "Package to write (NAME.kgz)")->required();
  build->add_option("--level", level, "gzip compression level")->capture_default_str()->check(CLI::Range(1, 9));
  build->add_flag("-v,--verbose", verbose, "List every record as it is packed");

  CLI::App* list = app.add_subcommand("list", "List the records of a package");
  list->add_option("PACKAGE", package, "The .kgz")->required();

  std::vector<std::string> packages;
  CLI::App* verify = app.add_subcommand("verify", "Read every record; report the first malformed one");
  verify->add_option("PACKAGE", packages, "One or more .kgz files")->required();

  CLI::App* extract = app.add_subcommand("extract", "Unpack a package with the client's own unpacker");
  extract->add_option("PACKAGE", package, "The .kgz")->required();
  extract->add_option("-C,--directory", into, "Folder to unpack into (created if missing)")->required();

  std::vector<std::string> plain;
  std::string notice, name;
  CLI::App* publish = app.add_subcommand(
      "publish", "Publish SRC_DIR (packed) and plain files as the next patch of ROOT, atomically");
  publish->add_option("ROOT", root, "Patch root the server serves")->required();
  publish->add_option("SRC_DIR", source, "Folder to pack into the patch's package");
  publish->add_option("--plain", plain, "Files put into the patch as they are (kept by the client as received)")
      ->expected(1, -1);
  publish->add_option("--notice", notice, "Replace ROOT/notice.txt with this file");
  publish->add_option("--name", name, "Name of the package (default patchN.kgz)");
  publish->add_option("--level", level, "gzip compression level")->capture_default_str()->check(CLI::Range(1, 9));
  std::string signKey;
  publish->add_option("--sign-key", signKey, "The publisher's secret.pem: add the patch's signed manifest");

  std::string keyDir;
  CLI::App* keygen = app.add_subcommand("keygen", "Make the publisher's key pair DIR/secret.pem and DIR/public.pem");
  keygen->add_option("--out", keyDir, "Folder for the two files (created if missing)")->required();

  CLI11_PARSE(app, argc, argv);

  if (build->parsed()) return Build(source, output, level, verbose);
  if (list->parsed()) return List(package);
  if (verify->parsed()) return Verify(std::vector<fs::path>(packages.begin(), packages.end()));
  if (extract->parsed()) return Extract(package, into);
  if (keygen->parsed()) return Keygen(keyDir);
  pack::PublishRequest request;
  request.root = root;
  if (!source.empty()) request.source = fs::path(source);
  for (const std::string& p : plain) request.plainFiles.emplace_back(p);
  if (!notice.empty()) request.notice = fs::path(notice);
  request.packageName = name;
  request.level = level;
  if (!signKey.empty()) request.signKey = fs::path(signKey);
  return pack::Publish(request, std::cout, std::cerr);
}
