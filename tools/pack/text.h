// Texts as kespack shows them: every diagnostic shows a name's bytes that are not
// printable text as \xNN, so a hostile package cannot move the cursor, retitle the
// terminal or draw a line of its own; and JSON strings for --json.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace pack {

// Length of the well-formed UTF-8 sequence at at (no overlong forms, no surrogates), or 0.
size_t Utf8SequenceLength(std::string_view text, size_t at);

// The character at offset at, for a message: "the character 'X' (U+XXXX)" when text is
// well-formed UTF-8 there, otherwise its bytes ("the byte \xNN, not valid CODESET").
std::string DescribeCharacterAt(std::string_view text, size_t at, bool utf8, const std::string& codeset);

// Line and column (both from 1, the column in characters) of offset in UTF-8 text.
struct TextPosition {
  size_t line = 1, column = 1;
};
TextPosition PositionOf(std::string_view utf8, size_t offset);

// Text in the terminal's encoding with control characters, bytes that are not text, and
// characters that reorder or hide text replaced by \xNN for each of their bytes.
std::string Shown(std::string_view terminalText);
// Printable ASCII as it is, every other byte as \xNN.
std::string EscapeBytes(std::string_view bytes);
// Code page 949 text (a name of a package or patch root, a notice) for the terminal; when
// it does not convert, every byte outside printable ASCII is escaped.
std::string ShownCp949(std::string_view cp949);
// A path of this machine for the terminal.
std::string ShownPath(const std::filesystem::path& path);

// A JSON string literal (quotes included) of UTF-8 text; bytes that are not UTF-8 become
// U+FFFD.
std::string JsonString(std::string_view utf8);
// Code page 949 text as a JSON string literal; null when it does not convert.
std::string JsonCp949(std::string_view cp949);
// Hangul written as conjoining jamo (NFD, as macOS names files) composed into syllables
// (NFC), which code page 949 holds: a leading consonant U+1100-U+1112 and a vowel
// U+1161-U+1175, with a trailing consonant U+11A8-U+11C2 or not. Text is a string of
// code points or UTF-16 units (jamo and syllables are single units in both). True when
// anything was composed.
template <typename Text>
bool ComposeHangul(Text& text) {
  constexpr unsigned kS = 0xAC00, kL = 0x1100, kV = 0x1161, kT = 0x11A7;
  Text out;
  bool composed = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned c = static_cast<unsigned>(text[i]);
    unsigned syllable = 0;
    if (c >= kL && c < kL + 19 && i + 1 < text.size()) {
      unsigned v = static_cast<unsigned>(text[i + 1]);
      if (v >= kV && v < kV + 21) {
        syllable = kS + ((c - kL) * 21 + (v - kV)) * 28;
        ++i;
      }
    } else if (c >= kS && c < kS + 11172 && (c - kS) % 28 == 0) {
      syllable = c;
    }
    if (syllable == 0) {
      out += text[i];
      continue;
    }
    if (syllable != c) composed = true;
    if (i + 1 < text.size()) {
      unsigned t = static_cast<unsigned>(text[i + 1]);
      if (t > kT && t < kT + 28) {
        syllable += t - kT;
        composed = true;
        ++i;
      }
    }
    out += static_cast<typename Text::value_type>(syllable);
  }
  if (composed) text = std::move(out);
  return composed;
}
// The same for UTF-8 text; text that is not well-formed UTF-8 is left as it is.
bool ComposeHangulUtf8(std::string& utf8);

// Bytes as lowercase hex digits.
std::string Hex(std::string_view bytes);

}  // namespace pack
