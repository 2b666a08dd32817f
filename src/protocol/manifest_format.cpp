// Writing and strict reading of the patch manifest.
#include "protocol/manifest_format.h"

#include <algorithm>

#include "protocol/server_packets.h"

namespace protocol {

namespace {

constexpr std::string_view kPatchKeyword = "patch ";
constexpr std::string_view kFollowsKeyword = "follows ";
constexpr std::string_view kFollowsNothing = "none";
constexpr std::string_view kSignatureKeyword = "signature ";
// Exclusive bound: the writer refuses this size and the reader's limit is one less, so every
// accepted size fits the entry's uint32_t.
constexpr uint64_t kMaxFileSize = uint64_t{1} << 31;

// Applied by both writer and parser, so they agree on names. Refusing bytes below 0x20 also
// refuses the newline, which would otherwise split a file line in two; blanks pass, because the
// name is the last field of its line.
bool NameIsWritable(const std::string& name) {
  if (name.empty() || name.size() > kMaxFileNameText || name == kManifestName) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below; the cast
    // keeps multi-byte names writable.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

void AppendHex(std::string& out, const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
}

// Reads exactly 2 * count lowercase hex digits.
bool TakeHex(std::string_view& text, uint8_t* bytes, size_t count) {
  // Checked first so that the indexing below stays inside text. On a bad digit text is left
  // unconsumed, though bytes may already be partly overwritten.
  if (text.size() < 2 * count) return false;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < count; ++i) {
    int high = value(text[2 * i]), low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  text.remove_prefix(2 * count);
  return true;
}

// A decimal without sign or leading zero (just "0" for zero), at most limit.
bool TakeDecimal(std::string_view& text, uint64_t limit, uint64_t& value) {
  size_t digits = 0;
  value = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    // Ten digits are enough for INT32_MAX and for the size limit, and refusing an eleventh keeps
    // value far from overflowing 64 bits.
    if (digits == 10) return false;
    value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || (digits > 1 && text[0] == '0') || value > limit) return false;
  text.remove_prefix(digits);
  return true;
}

// Leaves text untouched on a mismatch, which lets ParseManifest try one literal and then another.
// substr clamps to what is left, so a short text just compares unequal.
bool TakeLiteral(std::string_view& text, std::string_view literal) {
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}

bool Fail(const char** why, const char* text) {
  if (why != nullptr) *why = text;
  return false;
}

}  // namespace

// Takes its own copy because it sorts the files; callers may pass them in any order. The text is
// written in the version 2 form whatever manifest.version says.
std::string FormatManifestBody(Manifest manifest) {
  if (manifest.patch < 1) return {};
  if (!manifest.base && (manifest.follows < 0 || manifest.follows >= manifest.patch)) return {};
  // std::string compares bytes as unsigned, so this is the order ParseManifest demands and
  // FindManifestEntry searches by.
  std::sort(manifest.files.begin(), manifest.files.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.name < b.name; });
  std::string out(kManifestMagic);
  out += kPatchKeyword;
  out += std::to_string(manifest.patch);
  out += '\n';
  out += kFollowsKeyword;
  out += manifest.base ? std::string(kFollowsNothing) : std::to_string(manifest.follows);
  out += '\n';
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    const ManifestEntry& e = manifest.files[i];
    if (!NameIsWritable(e.name) || e.size >= kMaxFileSize) return {};
    // After the sort equal names are neighbours, so one comparison per entry finds every
    // duplicate.
    if (i > 0 && manifest.files[i - 1].name == e.name) return {};
    AppendHex(out, e.sha256.data(), e.sha256.size());
    out += ' ';
    out += std::to_string(e.size);
    out += ' ';
    out += e.name;
    out += '\n';
  }
  return out;
}

std::string FormatSignatureLine(const ManifestSignature& signature) {
  std::string out(kSignatureKeyword);
  AppendHex(out, signature.data(), signature.size());
  out += '\n';
  return out;
}

// Consumes text from the front, each Take call removing what it accepted. On failure manifest can
// be partly filled, so use it only after a true result, and verify the signature over the first
// signedBytes bytes separately.
bool ParseManifest(std::string_view text, Manifest& manifest, size_t& signedBytes, ManifestSignature& signature,
                   const char** why) {
  const size_t whole = text.size();
  manifest = Manifest{};
  if (whole > kMaxManifestBytes) return Fail(why, "manifest too large");
  if (TakeLiteral(text, kManifestMagicV1)) {
    manifest.version = 1;
  } else if (!TakeLiteral(text, kManifestMagic)) {
    return Fail(why, "not a manifest of this format");
  }
  uint64_t patch = 0;
  if (!TakeLiteral(text, kPatchKeyword) || !TakeDecimal(text, INT32_MAX, patch) || patch == 0 ||
      !TakeLiteral(text, "\n")) {
    return Fail(why, "bad patch line");
  }
  manifest.patch = static_cast<int32_t>(patch);
  // Stands as it is for version 1; version 2 replaces it below.
  manifest.follows = manifest.patch - 1;
  if (manifest.version == 2) {
    // The limit patch - 1 cannot wrap, as patch 0 was refused above; patch 5 accepts 0 to 4.
    uint64_t follows = 0;
    if (!TakeLiteral(text, kFollowsKeyword)) return Fail(why, "bad follows line");
    if (TakeLiteral(text, kFollowsNothing)) {
      manifest.base = true;
      manifest.follows = 0;
    } else if (TakeDecimal(text, patch - 1, follows)) {
      manifest.follows = static_cast<int32_t>(follows);
    } else {
      return Fail(why, "bad follows line");
    }
    if (!TakeLiteral(text, "\n")) return Fail(why, "bad follows line");
  }
  // A file line starts with a hex digit, which "s" is not, so the keyword cannot be mistaken for
  // one. Text that ends without a signature leaves the loop too and fails below.
  while (!text.empty() && text.substr(0, kSignatureKeyword.size()) != kSignatureKeyword) {
    ManifestEntry entry;
    uint64_t size = 0;
    if (!TakeHex(text, entry.sha256.data(), entry.sha256.size()) || !TakeLiteral(text, " ") ||
        !TakeDecimal(text, kMaxFileSize - 1, size) || !TakeLiteral(text, " ")) {
      return Fail(why, "bad file line");
    }
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return Fail(why, "file line without its end");
    entry.name.assign(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (!NameIsWritable(entry.name)) return Fail(why, "bad file name");
    // Strictly less, so a repeated name fails as well as a misplaced one.
    if (!manifest.files.empty() && !(manifest.files.back().name < entry.name)) {
      return Fail(why, "file names out of order or twice");
    }
    entry.size = static_cast<uint32_t>(size);
    manifest.files.push_back(std::move(entry));
  }
  // Must be taken before the signature line is consumed. That line is 10 + 128 + 1 = 139 bytes, so
  // a valid 1000-byte manifest has 861 signed bytes.
  signedBytes = whole - text.size();
  if (!TakeLiteral(text, kSignatureKeyword) || !TakeHex(text, signature.data(), signature.size()) ||
      !TakeLiteral(text, "\n")) {
    return Fail(why, "bad signature line");
  }
  if (!text.empty()) return Fail(why, "bytes after the signature line");
  return true;
}

const ManifestEntry* FindManifestEntry(const Manifest& manifest, std::string_view name) {
  auto it = std::lower_bound(manifest.files.begin(), manifest.files.end(), name,
                             [](const ManifestEntry& e, std::string_view n) { return e.name < n; });
  return it != manifest.files.end() && it->name == name ? &*it : nullptr;
}

}  // namespace protocol
