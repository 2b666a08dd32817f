// kespack: builds, lists, verifies and extracts patch packages (.kgz), publishes a folder
// as the next patch of a patch root and reports on a root. See docs/kespack.md.
#include <zlib.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "encoding.h"
#include "game_names.h"
#include "install/installer.h"
#include "package.h"
#include "port/files.h"
#include "publish.h"
#include "sign.h"
#include "status.h"
#include "text.h"
#include "ui/message_catalogue.h"
#include "install/gunzip.h"

#ifndef KESPACK_VERSION
// Has to be a string literal, because Run joins it to "kespack " at compile time.
#define KESPACK_VERSION "unknown"
#endif

namespace fs = std::filesystem;

namespace {

// The client's unpacker as kespack runs it: its status lines go to stdout and its failures
// to stderr, and a failure means the package is not sound. Their texts are code page 949
// and may hold a package's names.
class ExtractHost : public install::Host {
 public:
  void SetStatus(const char* text) override { std::printf("  %s\n", pack::ShownCp949(text).c_str()); }
  void ShowFailure(const install::Failure& failure) override {
    std::fprintf(stderr, "kespack extract: %s: %s\n", pack::ShownCp949(failure.caption).c_str(),
                 pack::ShownCp949(failure.text).c_str());
    // Extract takes any failure shown as a failed unpack, even when the unpacker itself returns
    // true.
    ++failures;
  }
  // Writes no patch number anywhere; it only notes that the unpacker got as far as recording,
  // which Extract demands before it moves a file.
  void RecordPatch() override { recorded = true; }
  bool recorded = false;
  int failures = 0;
};

// Restores the current folder on every way out.
class FolderGuard {
 public:
  // saved_ is read before the change. If into cannot be entered, current_path throws, the
  // destructor does not run and the current folder is still the old one.
  explicit FolderGuard(const fs::path& into) : saved_(fs::current_path()) { fs::current_path(into); }
  ~FolderGuard() {
    std::error_code ec;
    // The error_code form does not throw for a folder that has vanished; an exception leaving a
    // destructor would end the program.
    fs::current_path(saved_, ec);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  fs::path saved_;
};

// Removes a file or folder on every way out unless released.
class Removed {
 public:
  explicit Removed(fs::path path) : path_(std::move(path)) {}
  ~Removed() {
    std::error_code ec;
    // remove_all takes a single file as well as a whole tree, and a path that is already gone is
    // no error.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would delete the path as soon as the first of the two went out of scope.
  Removed(const Removed&) = delete;
  Removed& operator=(const Removed&) = delete;

 private:
  fs::path path_;
};

// Joins two random numbers between prefix and suffix, as in "kespack-123-456.pkg". The disk is not
// asked whether the name is free; the numbers only make a clash between runs unlikely.
std::string RandomName(const char* prefix, const char* suffix) {
  std::random_device random;
  return prefix + std::to_string(random()) + "-" + std::to_string(random()) + suffix;
}

using pack::ShownCp949;
using pack::ShownPath;

// Collects the tree, checks its names and the place of the output, and only then writes. Problems
// of the first two steps gather in errors and are printed together, so the operator sees them all
// in one run.
int Build(const fs::path& source, const fs::path& output, int level, bool verbose,
          const pack::CollectOptions& options) {
  std::vector<pack::Entry> entries;
  std::vector<std::string> errors;
  size_t composed = 0;
  if (pack::CollectTree(source, entries, errors, options, &composed)) {
    // Names that Windows takes for one file (they differ only in case).
    std::vector<pack::GameName> names;
    names.reserve(entries.size());
    for (const pack::Entry& e : entries) names.push_back(pack::GameName{e.name, e.folder});
    std::map<std::string, bool> seen;
    // Compared with an empty history, so only clashes within the tree itself are found; they join
    // the errors of the collection.
    pack::CheckNames(names, pack::GameNames(), errors, seen);
  }
  if (!errors.empty()) {
    for (const std::string& e : errors) std::cerr << "kespack build: " << e << "\n";
    return 1;
  }
  if (composed > 0)
    std::cerr << "kespack build: " << composed << " names of " << ShownPath(source)
              << " are Hangul in decomposed form (NFD, as macOS writes names) and are packed composed (NFC)\n";
  std::error_code ec;
  // weakly_canonical resolves links and ".." in the part of a path that exists and keeps the rest,
  // so an output not yet written can still be compared with the source.
  fs::path absoluteOut = fs::weakly_canonical(fs::absolute(output), ec);
  fs::path absoluteSource = fs::weakly_canonical(fs::absolute(source), ec);
  auto rel = absoluteOut.lexically_relative(absoluteSource);
  // For the source /a/src, the output /a/src/x.kgz gives "x.kgz" and is refused, while /a/x.kgz
  // gives "../x.kgz" and passes. An empty result means the two paths have no common root. A
  // package inside its own source would be a file of that tree at the next build.
  if (!rel.empty() && *rel.begin() != "..") {
    std::cerr << "kespack build: the output " << ShownPath(output) << " lies inside " << ShownPath(source)
              << "; write it elsewhere\n";
    return 1;
  }
  std::string name = pack::TerminalPath(output.filename());
  // Only a note: the package is still built under the name given.
  if (!install::HasExtension(name.c_str(), "kgz"))
    std::cerr << "kespack build: note: the client expands only names whose one dot begins \".kgz\"; "
              << pack::Shown(name) << " would be kept as it is\n";
  if (verbose)
    for (const pack::Entry& e : entries)
      std::printf("%c %10llu  %s\n", e.folder ? 'd' : 'f', static_cast<unsigned long long>(e.size),
                  ShownCp949(e.name).c_str());
  // Progress is counted from here and shown at most once a second, so a quick build prints none.
  auto last = std::chrono::steady_clock::now();
  std::string error;
  bool ok = pack::WritePackage(entries, output, level, error, [&](uint64_t files, uint64_t bytes) {
    auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::seconds(1)) return;
    last = now;
    // Shifting by 20 bits divides by 1048576, rounding down: 3500000 bytes show as 3 MiB.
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
  std::printf("built %s: %llu folders, %llu files, %llu bytes, %llu bytes compressed\n", ShownPath(output).c_str(),
              static_cast<unsigned long long>(folders), static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(fs::file_size(output, ec)));
  return 0;
}

// Goes to stderr, so the JSON that List writes to stdout stays a single object even for a
// malformed package.
void PrintMalformed(const char* command, const fs::path& path, const pack::ReadResult& r) {
  std::fprintf(stderr, "kespack %s: %s: malformed at offset %llu: %s\n", command, ShownPath(path).c_str(),
               static_cast<unsigned long long>(r.problemOffset), r.problem.c_str());
}

// Plain lines are printed while the package is read, so a malformed one still shows the records
// before its problem. JSON records are held back in a buffer, because "ok" stands ahead of them in
// the object and is known only once reading has ended.
int List(const fs::path& path, bool json) {
  std::ostringstream records;
  bool first = true;
  pack::ReadResult r = pack::ReadPackage(path, [&](const pack::Record& rec) {
    // A record of code 'e' appears in neither form of the list.
    if (rec.code == 'e') return;
    if (!json) {
      std::printf("%c %10u  %s\n", rec.code, rec.size, ShownCp949(rec.name).c_str());
      return;
    }
    // name_hex gives the name's own bytes next to the converted text, so a script can tell names
    // apart whatever the conversion makes of them.
    records << (first ? "" : ",") << "{\"type\":\"" << (rec.code == 'd' ? "folder" : "file")
            << "\",\"name\":" << pack::JsonCp949(rec.name) << ",\"name_hex\":\"" << pack::Hex(rec.name)
            << "\",\"size\":" << rec.size << ",\"offset\":" << rec.offset << "}";
    first = false;
  });
  if (json) {
    std::cout << "{\"package\":" << pack::JsonString(pack::TerminalPath(path))
              << ",\"ok\":" << (r.ok ? "true" : "false") << ",\"records\":[" << records.str()
              << "],\"folders\":" << r.folders << ",\"files\":" << r.files << ",\"bytes\":" << r.contentBytes;
    // These two keys exist only when ok is false; a reader of the JSON must not expect them
    // otherwise.
    if (!r.ok) std::cout << ",\"problem\":" << pack::JsonString(r.problem) << ",\"problem_offset\":" << r.problemOffset;
    std::cout << "}\n";
  }
  if (!r.ok) {
    PrintMalformed("list", path, r);
    return 1;
  }
  if (!json)
    std::printf("%llu folders, %llu files, %llu bytes\n", static_cast<unsigned long long>(r.folders),
                static_cast<unsigned long long>(r.files), static_cast<unsigned long long>(r.contentBytes));
  return 0;
}

// Goes on after a malformed package, so one run reports on every path; a single bad one makes the
// status 1.
int Verify(const std::vector<fs::path>& paths) {
  int status = 0;
  for (const fs::path& path : paths) {
    pack::ReadResult r = pack::ReadPackage(path);
    if (!r.ok) {
      PrintMalformed("verify", path, r);
      status = 1;
      continue;
    }
    // Notes do not affect the status: a package with notes is still ok.
    for (const std::string& note : r.notes) std::printf("%s: note: %s\n", ShownPath(path).c_str(), note.c_str());
    std::printf("%s: ok: %llu folders, %llu files, %llu bytes\n", ShownPath(path).c_str(),
                static_cast<unsigned long long>(r.folders), static_cast<unsigned long long>(r.files),
                static_cast<unsigned long long>(r.contentBytes));
  }
  return status;
}

// Moves what the client's unpacker made in staging (named as it names them) to into,
// each name spelled in the locale's encoding.
bool MoveUnpacked(const fs::path& package, const fs::path& staging, const fs::path& into) {
  // The records are gathered in full before the first move, so a package that cannot be read to
  // its end moves nothing.
  std::vector<pack::Record> records;
  pack::ReadResult r = pack::ReadPackage(package, [&](const pack::Record& rec) {
    if (rec.code == 'd' || rec.code == 'f') records.push_back(rec);
  });
  if (!r.ok) return false;
  std::set<std::string> moved;
  for (const pack::Record& rec : records) {
    // Separators become slashes while the name is still code page 949, so that PathOfCp949 gets a
    // path with folders. The record keeps its backslashes for messages and for the name in
    // staging.
    std::string slashes = rec.name;
    for (char& c : slashes)
      if (c == '\\') c = '/';
    fs::path relative;
    if (!pack::PathOfCp949(slashes, relative)) {
      std::cerr << "kespack extract: " << ShownCp949(rec.name) << ": the name cannot be written in this locale's "
                << "encoding\n";
      return false;
    }
    // from is built from the record's own bytes, the way the unpacker spelled the file; to uses
    // the converted name. On a locale of another encoding the two differ for Hangul names.
    fs::path from = staging / fs::path(port::NativePath(rec.name.c_str()));
    fs::path to = into / relative;
    std::error_code ec;
    if (rec.code == 'd') {
      // Folders are made anew rather than moved, since into may already hold them with other files
      // inside. Success is judged by what is there afterwards, so an existing folder passes.
      fs::create_directories(to, ec);
      if (!fs::is_directory(to, ec)) {
        std::cerr << "kespack extract: cannot create the folder " << ShownPath(to) << "\n";
        return false;
      }
      continue;
    }
    // Two records "a.txt" leave one file in staging. The first moves it, and a second rename would
    // fail for lack of a source.
    if (!moved.insert(rec.name).second) continue;  // a later record of the same name won
    // Needed for a file whose folder has no record of its own. An error here is not checked at
    // once: the rename after it then fails and is reported.
    fs::create_directories(to.parent_path(), ec);
    // Replaces a file of the same name already in into.
    fs::rename(from, to, ec);
    if (ec) {
      std::cerr << "kespack extract: cannot move " << ShownPath(from) << " to " << ShownPath(to) << ": " << ec.message()
                << "\n";
      return false;
    }
  }
  return true;
}

// Expands the gzip layer into a temporary file, lets the client's unpacker work in a staging
// folder, then moves the result into the target. The two Removed objects delete the temporary file
// and the staging folder on each return after they are set up.
int Extract(const fs::path& path, const fs::path& into) {
  std::error_code ec;
  fs::create_directories(into, ec);
  if (!fs::is_directory(into, ec)) {
    std::cerr << "kespack extract: cannot create the folder " << ShownPath(into) << "\n";
    return 1;
  }
  gzFile in = gzopen(path.string().c_str(), "rb");
  if (!in) {
    std::cerr << "kespack extract: cannot open " << ShownPath(path) << "\n";
    return 1;
  }
  // Expanded outside the target folder, so no name in the package can meet it.
  fs::path expanded = fs::temp_directory_path(ec) / RandomName("kespack-", ".pkg");
  FILE* out = std::fopen(expanded.string().c_str(), "wb");
  if (!out) {
    gzclose(in);
    std::cerr << "kespack extract: cannot create " << ShownPath(expanded) << "\n";
    return 1;
  }
  // Set up only after fopen succeeded, so a path that could not be created is never deleted.
  Removed removeExpanded(expanded);
  if (!install::GunzipCopy(in, out)) {
    std::cerr << "kespack extract: " << ShownPath(path) << ": corrupt gzip data\n";
    return 1;
  }
  // The client's unpacker writes code page 949 names; it unpacks into a folder of its own
  // and what it made is moved into place under the locale's spelling of each name.
  fs::path staging = into / RandomName(".kespack-extract-", "");
  // Staging lies inside the target, so the renames of MoveUnpacked normally stay within one file
  // system, where no content has to be copied.
  fs::create_directory(staging, ec);
  if (ec) {
    std::cerr << "kespack extract: cannot create " << ShownPath(staging) << ": " << ec.message() << "\n";
    return 1;
  }
  // Declared after removeExpanded and so destroyed first; by then the guard below has left
  // staging, which therefore is not the current folder when it is deleted.
  Removed removeStaging(staging);
  // The client's texts, in the English of its catalogue.
  FillMessageCatalogue();
  ExtractHost host;
  bool unpacked = false;
  {
    // The unpacker works in the current folder, hence the change. The block ends before
    // MoveUnpacked because path, staging and into may be relative and mean something only from the
    // folder kespack was started in.
    FolderGuard guard(staging);
    unpacked = install::UnpackPackage(expanded.string().c_str(), host);
  }
  // The order matters: MoveUnpacked runs only when the unpacker succeeded, showed no failure and
  // recorded the patch. Otherwise nothing reaches the target under its final name. When a move
  // fails halfway, the files moved before it stay.
  if (!unpacked || host.failures > 0 || !host.recorded || !MoveUnpacked(path, staging, into)) {
    std::cerr << "kespack extract: " << ShownPath(path) << " did not unpack cleanly into " << ShownPath(into) << "\n";
    return 1;
  }
  std::printf("extracted %s into %s\n", ShownPath(path).c_str(), ShownPath(into).c_str());
  return 0;
}

using pack::Command;

Command AddBuild(CLI::App& app) {
  struct Options {
    std::string source, output;
    int level = 6;
    bool verbose = false;
    pack::CollectOptions collect;
  };
  // CLI11 keeps references to these fields and fills them during parse, long after this function
  // has returned. The shared_ptr captured by the returned lambda keeps them alive until the
  // command has run; the other Add functions rely on the same.
  auto o = std::make_shared<Options>();
  CLI::App* c = app.add_subcommand("build", "Pack the folder SRC_DIR into a .kgz package");
  c->add_option("SRC_DIR", o->source, "Folder to pack")->required();
  c->add_option("-o,--output", o->output, "Package to write (NAME.kgz)")->required();
  // A level outside 1 to 9 is a usage error, so Build is not reached with one. The default shown
  // in the help is taken from the field as it stands here.
  c->add_option("--level", o->level, "gzip compression level")->capture_default_str()->check(CLI::Range(1, 9));
  c->add_flag("-v,--verbose", o->verbose, "List every record as it is packed");
  c->add_flag("--names-as-is", o->collect.namesAsIs,
              "Names on disk are code page 949 already: keep their bytes instead of converting from the locale");
  c->add_flag("--follow-links", o->collect.followLinks,
              "Pack what symbolic links inside SRC_DIR point to, when that stays inside SRC_DIR");
  return {c, [o] { return Build(o->source, o->output, o->level, o->verbose, o->collect); }};
}

Command AddList(CLI::App& app) {
  struct Options {
    std::string package;
    bool json = false;
  };
  auto o = std::make_shared<Options>();
  CLI::App* c = app.add_subcommand("list", "List the records of a package");
  c->add_option("PACKAGE", o->package, "The .kgz")->required();
  c->add_flag("--json", o->json, "One JSON object: the records, the totals, any problem");
  return {c, [o] { return List(o->package, o->json); }};
}

Command AddVerify(CLI::App& app) {
  auto packages = std::make_shared<std::vector<std::string>>();
  CLI::App* c = app.add_subcommand("verify", "Read every record; report the first malformed one");
  c->add_option("PACKAGE", *packages, "One or more .kgz files")->required();
  // The vector is still empty when the command is registered, so the strings turn into paths only
  // inside the lambda, after parsing.
  return {c, [packages] { return Verify(std::vector<fs::path>(packages->begin(), packages->end())); }};
}

Command AddExtract(CLI::App& app) {
  struct Options {
    std::string package, into;
  };
  auto o = std::make_shared<Options>();
  CLI::App* c = app.add_subcommand("extract", "Unpack a package with the client's own unpacker");
  c->add_option("PACKAGE", o->package, "The .kgz")->required();
  c->add_option("-C,--directory", o->into, "Folder to unpack into (created if missing)")->required();
  return {c, [o] { return Extract(o->package, o->into); }};
}

Command AddPublish(CLI::App& app) {
  struct Options {
    // Paths are parsed as plain strings and copied into request when the command runs; flags and
    // level are bound to request directly.
    std::string root, source, notice, name, since, signKey;
    std::vector<std::string> plain;
    pack::PublishRequest request;
  };
  auto o = std::make_shared<Options>();
  CLI::App* c =
      app.add_subcommand("publish", "Publish SRC_DIR (packed) and plain files as the next patch of ROOT, atomically");
  c->add_option("ROOT", o->root, "Patch root the server serves")->required();
  c->add_option("SRC_DIR", o->source, "Folder to pack into the patch's package");
  // One --plain takes one or more files: "--plain a.txt b.txt" puts both into the patch.
  c->add_option("--plain", o->plain, "Files put into the patch as they are (kept by the client as received)")
      ->expected(1, -1);
  c->add_option("--notice", o->notice, "Replace ROOT/notice.txt with this UTF-8 file");
  c->add_option("--name", o->name, "Name of the package (default patchN.kgz)");
  // The default comes from PublishRequest, so a change there shows in this help as well.
  c->add_option("--level", o->request.level, "gzip compression level")->capture_default_str()->check(CLI::Range(1, 9));
  c->add_option("--since", o->since,
                "Pack only what is new or changed in SRC_DIR since this older tree, and list in the patch's removal "
                "list what it holds that SRC_DIR lacks");
  c->add_flag("--keep-removed", o->request.keepRemoved,
              "With --since: write no removal list; what SRC_DIR lacks stays on players' disks");
  c->add_flag("--dry-run", o->request.dryRun, "Show what would be published; change nothing");
  c->add_flag("--names-as-is", o->request.collect.namesAsIs,
              "Names on disk are code page 949 already: keep their bytes instead of converting from the locale");
  c->add_flag("--notice-as-is", o->request.noticeAsIs,
              "The notice is code page 949 with CR LF line ends already: keep its bytes");
  c->add_flag("--follow-links", o->request.collect.followLinks,
              "Pack what symbolic links inside SRC_DIR point to, when that stays inside SRC_DIR");
  c->add_flag("--unrecorded", o->request.unrecorded,
              "Allow a patch of plain files only (the client fetches it again on every run)");
  c->add_option("--sign-key", o->signKey, "The publisher's secret.pem: add the patch's signed manifest");
  c->add_flag("--base", o->request.base,
              "With --sign-key: the patch holds the whole tree and follows no patch (the way in for keyed clients)");
  c->add_flag("--allow-unsigned", o->request.allowUnsigned,
              "Publish an unsigned patch after signed ones: every client built with the publisher's key refuses it "
              "and stays at its patch for good");
  return {c, [o] {
            pack::PublishRequest& request = o->request;
            request.root = o->root;
            // An option left out gives an empty string; skipping it keeps the field of request at
            // its default, so Publish can tell "not given" from a path. The fields below follow
            // the same rule.
            if (!o->source.empty()) request.source = fs::path(o->source);
            for (const std::string& p : o->plain) request.plainFiles.emplace_back(p);
            if (!o->notice.empty()) request.notice = fs::path(o->notice);
            if (!o->since.empty()) request.since = fs::path(o->since);
            if (!o->signKey.empty()) request.signKey = fs::path(o->signKey);
            // Handed over even when empty, unlike the paths above.
            request.packageName = o->name;
            return pack::Publish(request, std::cout, std::cerr);
          }};
}

Command AddStatus(CLI::App& app) {
  struct Options {
    std::string root, publicKey;
    bool json = false;
  };
  auto o = std::make_shared<Options>();
  CLI::App* c = app.add_subcommand(
      "status", "Show a patch root as kespatch-server would serve it and keyed clients check it, with its problems");
  c->add_option("ROOT", o->root, "Patch root")->required();
  c->add_flag("--json", o->json, "One JSON object: patches, files, notice, problems");
  c->add_option("--public-key", o->publicKey, "The publisher's public.pem: check every manifest's signature too");
  return {c, [o] {
            // Stays without a value unless --public-key was given, so Status is not handed an
            // empty path as a key.
            std::optional<fs::path> key;
            if (!o->publicKey.empty()) key = fs::path(o->publicKey);
            return pack::Status(o->root, key, o->json, std::cout, std::cerr);
          }};
}

// Makes the publisher's key pair in dir (created if missing, readable by its owner only).
int Keygen(const fs::path& dir) {
  std::error_code ec;
  // Only a folder made here gets its permissions set; one that exists keeps those its owner chose.
  // Parent folders created on the way keep the default permissions.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  // Catches a failed creation as well as a plain file standing at that path.
  if (!fs::is_directory(dir, ec)) {
    std::cerr << "kespack keygen: cannot create the folder " << ShownPath(dir) << "\n";
    return 1;
  }
  fs::path secret = dir / "secret.pem", pub = dir / "public.pem";
  // Gets both paths in one call, since the two files are halves of one pair.
  if (!pack::GenerateP256KeyPair(secret.string().c_str(), pub.string().c_str())) {
    std::cerr << "kespack keygen: no key made; an existing key is never overwritten\n";
    return 1;
  }
  // The public key is shown by its absolute path, so the option can be pasted into a build started
  // from any folder.
  std::cout << "made " << ShownPath(secret) << " (secret: keep it offline, readable by you only) and " << ShownPath(pub)
            << " (build the client with -DKESPATCH_PUBLISHER_KEY=" << ShownPath(fs::absolute(pub)) << ")\n";
  return 0;
}

Command AddKeygen(CLI::App& app) {
  auto dir = std::make_shared<std::string>();
  CLI::App* c = app.add_subcommand("keygen", "Make the publisher's key pair DIR/secret.pem and DIR/public.pem");
  c->add_option("--out", *dir, "Folder for the two files (created if missing)")->required();
  return {c, [dir] { return Keygen(*dir); }};
}

int Run(int argc, char** argv) {
  // Comes before the arguments are parsed and before anything is printed, as names are read and
  // shown in the operator's locale.
  pack::UseOperatorLocale();
  CLI::App app{
      "kespack: builds, lists, verifies and extracts Kestravo patch packages (.kgz),\n"
      "publishes a folder as the next patch of a patch root and shows a root's state."};
  // Exactly one subcommand: none or two are usage errors raised by parse.
  app.require_subcommand(1);
  app.set_version_flag("--version", "kespack " KESPACK_VERSION);

  // All commands are registered before parse, which knows only the options bound by then. Each
  // entry pairs a subcommand with the function that runs it.
  std::vector<Command> commands = {AddBuild(app),   AddList(app),   AddVerify(app), AddExtract(app),
                                   AddPublish(app), AddStatus(app), AddKeygen(app)};

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Usage errors repeat the arguments; they are shown escaped like every diagnostic.
    std::ostringstream out, err;
    // CLI11 also throws for --help and --version. For those exit writes to out and returns 0; for
    // a usage error it writes to err and returns another status.
    int status = app.exit(e, out, err);
    std::cout << out.str();
    // Escaped line by line, so the message's own line breaks remain breaks.
    std::istringstream lines(err.str());
    for (std::string line; std::getline(lines, line);) std::cerr << pack::Shown(line) << "\n";
    return status;
  }
  // At most one command was parsed, so the order of the list does not matter here.
  for (const Command& command : commands)
    if (command.app->parsed()) return command.run();
  // Not reached after a successful parse, since that requires a subcommand and each one is in
  // commands.
  return 1;
}

}  // namespace

// What escapes (no memory, a file system error no command expected) ends kespack with a
// line rather than std::terminate's abort.
int main(int argc, char** argv) {
  try {
    // The status of the command becomes the exit status; anything thrown ends in the 1 below.
    return Run(argc, argv);
  } catch (const std::exception& e) {
    // The text of a file system error can hold paths, so it is escaped like other names.
    std::cerr << "kespack: " << pack::Shown(e.what()) << "\n";
  } catch (...) {
    std::cerr << "kespack: stopped by an unknown exception\n";
  }
  return 1;
}
