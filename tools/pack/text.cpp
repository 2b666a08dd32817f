/*
 * Makes names and messages fit to print on a terminal or to place in JSON. Text for the terminal
 * ends in Shown, which escapes what would not print as itself, after ShownCp949 or ShownPath has
 * converted it; JSON text ends in JsonString, which takes UTF-8. The UTF-8 work rests on
 * Utf8SequenceLength: DecodeUtf8 may be called only where it returned a length above 0, and loops
 * that meet a 0 either step one byte, so that they always advance, or give up.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "encoding.h"

namespace pack {

namespace {

// The byte must come in as unsigned char: a negative char would be widened with its sign and print
// as ffffffb0 instead of b0.
void AppendEscaped(std::string& out, unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "\\x%02x", byte);
  out += text;
}

uint32_t DecodeUtf8(std::string_view text, size_t at, size_t length) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 1) return byte(0);
  // The shift leaves just the lead byte's payload: 0x1F for length 2, 0x0F for 3, 0x07 for 4. EA
  // B0 80 gives 0xA, then 0x2B0, then 0xAC00.
  uint32_t cp = byte(0) & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

// Characters that are not shown as themselves: C1 controls, the marks and overrides that
// reorder text, line and paragraph separators, the byte order mark.
bool HiddenCharacter(uint32_t cp) {
  return (cp >= 0x80 && cp < 0xA0) || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

// Gives the length of the valid sequence at this place, or 0 at the end of the text and for
// anything malformed or cut short.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  if (at >= text.size()) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  unsigned char lead = byte(0);
  size_t length;
  if (lead < 0x80) return 1;
  // Leads C0 and C1 could only spell characters below 0x80 in a longer form, and F5 upwards would
  // pass 0x10FFFF, so both ranges are refused here.
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4;
  else
    return 0;
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  uint32_t cp = DecodeUtf8(text, at, length);
  // The bytes fit the pattern but the value may still be forbidden: E0 80 80 is an overlong 0, ED
  // A0 80 is the surrogate D800, and F4 90 80 80 is 0x110000.
  if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return length;
}

std::string DescribeCharacterAt(std::string_view text, size_t at, bool utf8, const std::string& codeset) {
  if (at >= text.size()) return "the text's last character, cut short,";
  char code[16];
  if (utf8) {
    size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
      std::string out = "the byte ";
      AppendEscaped(out, static_cast<unsigned char>(text[at]));
      return out + ", not valid " + codeset + ",";
    }
    uint32_t cp = DecodeUtf8(text, at, length);
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
    return "the character '" + Shown(text.substr(at, length)) + "' (" + code + ")";
  }
  std::mbstate_t state{};
  size_t length = std::mbrlen(text.data() + at, text.size() - at, &state);
  // mbrlen returns 0 for a NUL and huge values for invalid or incomplete input. All of these
  // become one byte, so the substr below never takes more than the offending byte.
  if (length == 0 || length > text.size() - at) length = 1;
  return "the character " + EscapeBytes(text.substr(at, length)) + " ('" + Shown(text.substr(at, length)) + "')";
}

// Turns a byte offset into line and column, counting characters and not bytes; an invalid byte
// counts as one column. In "a\n한b" offset 5 is the b: the line feed resets the column to 1 and the
// three bytes of 한 move it to 2.
TextPosition PositionOf(std::string_view utf8, size_t offset) {
  TextPosition p;
  for (size_t i = 0; i < offset && i < utf8.size();) {
    if (utf8[i] == '\n') {
      ++p.line;
      p.column = 1;
      ++i;
      continue;
    }
    size_t length = Utf8SequenceLength(utf8, i);
    i += length ? length : 1;
    ++p.column;
  }
  return p;
}

std::string Shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (LocaleIsUtf8()) {
    for (size_t i = 0; i < text.size();) {
      auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x20 && byte < 0x7F) {
        out += static_cast<char>(byte);
        ++i;
        continue;
      }
      // An ASCII byte that gets here is a control character or DEL; length 0 sends it to the
      // escaping branch although it is valid UTF-8.
      size_t length = byte < 0x80 ? 0 : Utf8SequenceLength(text, i);
      if (length == 0 || HiddenCharacter(DecodeUtf8(text, i, length))) {
        size_t n = length ? length : 1;
        // A hidden character has each of its bytes escaped: U+200E becomes \xe2\x80\x8e.
        for (size_t k = 0; k < n; ++k) AppendEscaped(out, static_cast<unsigned char>(text[i + k]));
        i += n;
        continue;
      }
      out.append(text.substr(i, length));
      i += length;
    }
    return out;
  }
  std::mbstate_t state{};
  for (size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    wchar_t wide = 0;
    size_t length =
        byte < 0x80 ? static_cast<size_t>(-1) : std::mbrtowc(&wide, text.data() + i, text.size() - i, &state);
    // The length is tested first, because wide holds a character only after a successful
    // conversion. The size_t values -1 and -2, for invalid and incomplete input, are larger than
    // any remaining length and are caught by the second test.
    if (length == 0 || length > text.size() - i || !std::iswprint(static_cast<wint_t>(wide))) {
      // After a failed conversion the state is unspecified or holds half a character, so it starts
      // afresh before the next byte.
      state = std::mbstate_t{};
      size_t n = (length == 0 || length > text.size() - i) ? 1 : length;
      for (size_t k = 0; k < n; ++k) AppendEscaped(out, static_cast<unsigned char>(text[i + k]));
      i += n;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// The result is pure ASCII whatever the encoding of the input. A backslash passes through
// unescaped, so the text is for reading and cannot be turned back into bytes reliably.
std::string EscapeBytes(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      AppendEscaped(out, byte);
    }
  }
  return out;
}

std::string ShownCp949(std::string_view cp949) {
  std::string terminal;
  // Converted text still goes through Shown, as a name can convert well and yet hold control
  // characters.
  if (Cp949ToTerminal(cp949, terminal)) return Shown(terminal);
  return EscapeBytes(cp949);
}

std::string ShownPath(const std::filesystem::path& path) { return Shown(TerminalPath(path)); }

std::string JsonString(std::string_view utf8) {
  std::string out = "\"";
  for (size_t i = 0; i < utf8.size();) {
    auto byte = static_cast<unsigned char>(utf8[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
      ++i;
    } else if (byte < 0x20 || byte == 0x7F) {
      char text[8];
      std::snprintf(text, sizeof text, "\\u%04x", byte);
      out += text;
      ++i;
    } else if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
    } else if (size_t length = Utf8SequenceLength(utf8, i)) {
      out.append(utf8.substr(i, length));
      i += length;
    } else {
      // Each invalid byte becomes one replacement character, so the output stays valid JSON but no
      // longer tells which byte stood there.
      out += "\\ufffd";
      ++i;
    }
  }
  return out + "\"";
}

std::string JsonCp949(std::string_view cp949) {
  std::string utf8;
  // The bare JSON token, without quotes. It can be written as a value directly, or compared with
  // "null" by a caller that prefers an escaped name.
  if (!Cp949ToUtf8(cp949, utf8)) return "null";
  return JsonString(utf8);
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// Decodes to code points, lets ComposeHangul work on them and encodes the result again. utf8 is
// replaced only at the very end, so on false, for invalid UTF-8 or when ComposeHangul returns
// false, it keeps its old bytes.
bool ComposeHangulUtf8(std::string& utf8) {
  std::u32string points;
  for (size_t i = 0; i < utf8.size();) {
    size_t length = Utf8SequenceLength(utf8, i);
    if (length == 0) return false;
    auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(utf8[i + k])); };
    char32_t c = length == 1   ? byte(0)
                 : length == 2 ? (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F)
                 : length == 3
                     ? (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)
                     : (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    points += c;
    i += length;
  }
  if (!ComposeHangul(points)) return false;
  std::string out;
  for (char32_t c : points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // The shift binds tighter than & and |, so each line takes its own six bits: 0xAC00 gives
      // EA, B0 and 80.
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  utf8 = std::move(out);
  return true;
}

}  // namespace pack
