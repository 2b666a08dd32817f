// Writes the seed corpora of the fuzz targets: well-formed exchanges and packages built
// with the system's own packet builders, and a few of the hostile shapes each target is
// there to explore. Nothing of it is kept in the repository; scripts/test makes it anew.
//
//   make_seeds OUT   writes OUT/server_stream, OUT/package, OUT/safe_path, OUT/server_request,
//                    OUT/manifest
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/manifest_format.h"
#include "protocol/protocol.h"
#include "protocol/server_packets.h"
#include "support/gzip_bytes.h"
#include "support/package_bytes.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// The left operand is taken by value, so the named sequences below can be reused in many sums
// without being changed.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The fixed-size packets come back as std::array; as Bytes they can be joined with + to packets of
// variable length.
template <size_t N>
Bytes B(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}
// Copies by length, so NUL bytes inside a package survive. A plain literal passed here is cut at
// its first NUL, because it becomes a std::string first.
Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }

using Package = testsupport::PackageBytes;

Bytes Gzip(const Bytes& in) { return testsupport::GzipBytes(in, 9); }

// An empty result from the builder means that it refused the name; the same layout is then put
// together by hand, so that hostile names still arrive in an otherwise regular header.
Bytes FileHeader(uint32_t size, int32_t patch, const std::string& name) {
  Bytes h = protocol::BuildFileHeader(size, patch, name);
  if (h.empty()) {  // names the builder refuses are still worth sending
    // The head is reserved as zeros and filled in last, because its packet size counts the name
    // and the closing NUL: the 14 characters of "..\..\evil.txt" give kFileHeaderHead + 15. That
    // size is cut to 16 bits, so names must stay well below 64 KiB.
    h.assign(protocol::kFileHeaderHead, 0);
    h = h + S(name) + Bytes{0};
    protocol::PutFileHeaderHead(h.data(), static_cast<uint16_t>(h.size()), size, patch);
  }
  return h;
}

// The announced size is taken from the content, so the two always agree below 4 GiB. A seed in
// which they differ has to call FileHeader itself.
Bytes File(int32_t patch, const std::string& name, const Bytes& content) {
  return FileHeader(static_cast<uint32_t>(content.size()), patch, name) + content + B(protocol::BuildFileEnd());
}

// An existing folder is fine, and a file of the same name is replaced. The stream is a temporary,
// so the file is closed by the end of the statement.
void Write(const fs::path& folder, const std::string& name, const Bytes& bytes) {
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
    std::printf("Usage: make_seeds OUT\nWrites the seed corpora of the fuzz targets below OUT.\n");
    // With exactly one argument this point is reached only for --help, which is a success; a wrong
    // argument count returns 2.
    return argc == 2 ? 0 : 2;
  }
  const fs::path out = argv[1];

  std::string hello = "hello\n", big(5000, 'x');
  Bytes package = S(Package()
                        .Folder("data")
                        .Folder("data\\maps")
                        .File("data\\maps\\m1.map", hello)
                        .File("readme.txt", big)
                        .End("end")
                        .Bytes());
  // Left without an end record on purpose: it serves alone as "no_end" and is completed with + end
  // elsewhere.
  Bytes nested = S(Package().Folder("a").File("a\\empty", "").File("a\\b.txt", hello).Bytes());
  Bytes end = S(Package().End().Bytes());

  // Package reader: plain and compressed packages, the shortest end record, a cut one,
  // names the client must refuse.
  const fs::path pk = out / "package";
  Write(pk, "full", package);
  // The package target tells its input apart by the gzip signature, so the _gz seeds go through
  // the expansion first while the others are unpacked directly.
  Write(pk, "full_gz", Gzip(package));
  Write(pk, "nested_gz", Gzip(nested + end));
  Write(pk, "end_only", end);
  Write(pk, "no_end", nested);
  // The 5000 bytes of readme.txt alone make the package longer than 40 bytes, so the range is
  // valid.
  Write(pk, "cut_content", Bytes(package.begin(), package.begin() + 40));
  Write(pk, "dotdot", S(Package().File("..\\up.txt", hello).End().Bytes()));
  Write(pk, "absolute", S(Package().Folder("/tmp").File("C:\\x.txt", hello).End().Bytes()));
  Write(pk, "device_names", S(Package().File("CONIN$.txt", hello).File("COM\xA9\xF6", hello).End().Bytes()));
  // A hex escape takes in every hex digit that follows it; here the backslash or the closing quote
  // ends it. A letter from a to f right after \x81 would change the byte.
  Write(pk, "lead_byte_at_end", S(Package().Folder("NUL\x81").File("..\x81\\x", hello).End().Bytes()));
  Write(pk, "large_content", S(Package().File("big.bin", std::string(3 << 20, 'b')).End().Bytes()));
  Write(pk, "large_content_gz", Gzip(S(Package().File("big.bin", std::string(3 << 20, 'b')).End().Bytes())));
  // The size field says 2147483648, one more than a signed 32-bit number holds, and a single byte
  // follows. The name's NUL is added as a char, since a string literal would lose it.
  Write(pk, "content_of_2_gib", S(Package().Record('f', std::string("x") + '\0').Size(0x80000000u).Raw("x").Bytes()));

  // Server stream (first byte: how the stream is cut into received chunks).
  const fs::path ss = out / "server_stream";
  Bytes done = B(protocol::BuildPatchDone());
  Bytes notice = protocol::BuildNotice("server maintenance at ten");
  Bytes plain = File(3, "notes.txt", S(hello));
  Bytes kgz = File(4, "patch4.kgz", Gzip(package));
  Bytes raw = File(5, "patch5.kgz", nested + end);
  // As seeds of fuzzsupport::Pieces these values allow pieces of at most 1, 16, 2048 and 10240
  // bytes. The braces in Bytes{cut} matter: parentheses would make that many zero bytes instead of
  // one byte.
  for (uint8_t cut : {0, 2, 5, 7}) {
    std::string suffix = "_" + std::to_string(cut);
    Write(ss, "done" + suffix, Bytes{cut} + done);
    Write(ss, "notice" + suffix, Bytes{cut} + notice + done);
    Write(ss, "files" + suffix, Bytes{cut} + plain + kgz + notice + raw + done);
  }
  Write(ss, "empty_file", Bytes{3} + File(1, "zero.bin", {}) + done);
  // The second file goes into folder "a", which the package in raw has a record for, so the order
  // of the two matters.
  Write(ss, "into_folder", Bytes{4} + raw + File(6, "a\\late.txt", S(hello)) + done);
  Write(ss, "unknown_opcode", Bytes{1} + plain + Bytes{8});
  Write(ss, "end_sent", Bytes{1} + Bytes{0} + plain);
  Write(ss, "short_head", Bytes{1} + Bytes{OP_FILE_HEADER, 5, 0, 0, 0, 0, 0, 0, 0, 0});
  Write(ss, "hostile_name", Bytes{6} + File(1, "..\\..\\evil.txt", S(hello)) + done);
  // The header announces 100 bytes, but only the 6 of hello follow, with no file end.
  Write(ss, "cut_file", Bytes{6} + FileHeader(100, 1, "cut.bin") + S(hello));
  Write(ss, "long_notice", Bytes{7} + protocol::BuildNotice(std::string(10000, 'n')) + done);

  // Names.
  const fs::path sp = out / "safe_path";
  int n = 0;
  for (const char* name : {"a.txt",
                           "data\\maps\\m1.map",
                           "data/big.bin",
                           "..\\x",
                           "a\\..\\..\\b",
                           "/etc/passwd",
                           "\\\\server\\share",
                           "C:\\x",
                           "c:x",
                           "CON",
                           "nul.txt",
                           "com1.log",
                           "lpt9",
                           "a/./b",
                           "a\\b.",
                           "a\\b ",
                           "a\\\\b",
                           "\xb0\xa1\xb3\xaa.txt",
                           "x:y",
                           "a|b",
                           "ok\\dir\\file.kgz",
                           "CONIN$",
                           "conout$.log",
                           "COM0",
                           "lpt\xA9\xF7",
                           "COM\xB9",
                           "NUL\x81",
                           "..\x81",
                           "a\x81\\b"}) {
    // Seeds are numbered by position, from name0 for "a.txt"; a name inserted in the middle
    // renumbers those after it. No NUL is written, as the target also stops at the end of the
    // input.
    Write(sp, "name" + std::to_string(n++), S(name));
  }

  // Server requests: whole exchanges with the fuzz target's root (two patches, four
  // files), resumed ones, and wrong turns.
  const fs::path sr = out / "server_request";
  Bytes ack = B(protocol::BuildFileAck());
  Bytes doneAck = B(protocol::BuildDoneAck());
  Bytes resume0 = B(protocol::BuildResume(0));
  Bytes whole = B(protocol::BuildHello(0));
  // One resume and one acknowledgement for each of the four files. The target sends its bytes
  // without waiting for replies, so the client's answers must already stand in the order the
  // server asks for them.
  for (int i = 0; i < 4; ++i) whole = whole + resume0 + ack;
  Write(sr, "whole", whole + doneAck);
  // Reporting patch 1 leaves the two files of patch 2, hence two pairs.
  Write(sr, "from_1", B(protocol::BuildHello(1)) + resume0 + ack + resume0 + ack + doneAck);
  Write(sr, "up_to_date", B(protocol::BuildHello(2)) + doneAck);
  Write(
      sr, "resumed",
      B(protocol::BuildHello(0)) + B(protocol::BuildResume(1000)) + ack + B(protocol::BuildResume(5)) + ack + doneAck);
  // The largest 32-bit offset lies past the end of any file in the root, the longest of which has
  // 3000 bytes.
  Write(sr, "beyond", B(protocol::BuildHello(0)) + B(protocol::BuildResume(0xFFFFFFFF)));
  Write(sr, "hello_only", B(protocol::BuildHello(0)));
  Bytes badId = B(protocol::BuildHello(0));
  // Only this byte changes, so the rest of the hello stays well formed and the id alone is wrong.
  badId[protocol::kHelloIdAt + 2] = 'X';  // "paX01"
  Write(sr, "bad_id", badId);
  // The acknowledgement comes where the other exchanges send a resume.
  Write(sr, "wrong_turn", B(protocol::BuildHello(0)) + ack);
  // Manifests: one as kespack writes it (the signature bytes do not matter to the reader),
  // and near misses.
  const fs::path mf = out / "manifest";
  protocol::Manifest manifest{7, {{"patch7.kgz", 1000, {}}, {"data\\news.txt", 17, {}}}};
  // Body and signature line are kept apart so that the body can also be written alone as the
  // unsigned near miss.
  const std::string body = protocol::FormatManifestBody(manifest);
  const std::string signedText = body + protocol::FormatSignatureLine({});
  Write(mf, "signed", S(signedText));
  Write(mf, "no_signature", S(body));
  Write(mf, "crlf", S("kespatch manifest 1\r\npatch 7\r\n"));
  // The signature line follows the patch line directly, with no file between. The text is spelled
  // out because the writer gives version 2 with a follows line, which this version 1 form lacks.
  Write(mf, "empty_patch", S("kespatch manifest 1\npatch 1\n" + protocol::FormatSignatureLine({})));
  return 0;
}
