// The dialog templates as compiled into the program: every style, id, class, text,
// position and size, the Korean language and the font, read from the resource itself.
#include <windows.h>
#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ui/control_ids.h"
#include "win32/win32_test_support.h"

namespace {

// One dialog item, used both for what the reader finds and for the expected tables, which fill it
// by position, so the field order must match those tables. The coordinates are dialog units, not
// pixels.
struct Control {
  int id;
  std::wstring className;  // lower case; the predefined classes are stored as ordinals
  std::wstring text;
  DWORD style;
  int x, y, w, h;
};

// pointSize and font keep their defaults unless the style has DS_SETFONT.
struct Template {
  DWORD style = 0;
  int x = 0, y = 0, w = 0, h = 0;
  std::wstring caption;
  int pointSize = 0;
  std::wstring font;
  std::vector<Control> controls;
};

// Reads a DLGTEMPLATE (the classic form, which the DIALOG statement produces).
class TemplateReader {
 public:
  // Keeps a cursor but no length, so data must hold a complete template that stays in memory while
  // Read runs.
  explicit TemplateReader(const uint8_t* data) : p_(data) {}

  // Each helper moves p_ past what it returns, so the order of these statements is the layout of
  // the format. Values that no test checks must still be read, or everything after them shifts. A
  // reader is good for one call.
  Template Read() {
    Template t;
    t.style = Dword();
    Dword();  // extended style
    int count = Word();
    t.x = Short(), t.y = Short(), t.w = Short(), t.h = Short();
    NameOrOrdinal();  // menu
    NameOrOrdinal();  // class
    t.caption = String();
    // The size and face name are stored only under this flag; reading them without it would
    // consume bytes of the first control.
    if (t.style & DS_SETFONT) {
      t.pointSize = Word();
      t.font = String();
    }
    for (int i = 0; i < count; ++i) {
      // Every item header starts on a 4-byte boundary, while the strings before it may end 2 bytes
      // short of one.
      Align();
      Control c;
      c.style = Dword();
      Dword();
      c.x = Short(), c.y = Short(), c.w = Short(), c.h = Short();
      c.id = Word();
      c.className = Lower(NameOrOrdinal());
      c.text = NameOrOrdinal();
      p_ += Word();  // creation data
      t.controls.push_back(c);
    }
    return t;
  }

 private:
  // Little-endian and byte by byte, so p_ may have any alignment: 0x1B 0x01 gives 0x011B, which is
  // 283.
  uint16_t Word() {
    uint16_t v = static_cast<uint16_t>(p_[0] | p_[1] << 8);
    p_ += 2;
    return v;
  }
  // Coordinates are signed: 0xFFFF becomes -1, not 65535.
  int Short() { return static_cast<int16_t>(Word()); }
  DWORD Dword() {
    // The low word gets its own statement because the operands of | have no fixed order of
    // evaluation.
    DWORD low = Word();
    return low | static_cast<DWORD>(Word()) << 16;
  }
  // Also consumes the terminating zero, so an empty string still moves the cursor by 2 bytes.
  std::wstring String() {
    std::wstring s;
    while (uint16_t ch = Word()) s += static_cast<wchar_t>(ch);
    return s;
  }
  // A first word of 0xFFFF means that an ordinal follows; otherwise the field is a zero-terminated
  // string. An absent menu or class is a single zero word and comes back as an empty string.
  std::wstring NameOrOrdinal() {
    if (p_[0] == 0xFF && p_[1] == 0xFF) {
      Word();
      switch (Word()) {
        case 0x80:
          return L"button";
        case 0x81:
          return L"edit";
        case 0x82:
          return L"static";
        default:
          return L"?";
      }
    }
    return String();
  }
  // Window class names ignore case, so className is lowered before comparing; texts and captions
  // keep theirs.
  static std::wstring Lower(std::wstring s) {
    for (wchar_t& ch : s) ch = static_cast<wchar_t>(towlower(ch));
    return s;
  }
  // Tests the address itself, not an offset from the start, so it relies on the resource beginning
  // on a 4-byte boundary.
  void Align() {
    while (reinterpret_cast<uintptr_t>(p_) % 4 != 0) ++p_;
  }
  const uint8_t* p_;
};

// The template of name in the Korean language, or an empty one.
bool LoadTemplate(const char* name, Template& out) {
  // The null module is the running executable, so the templates must be linked into the test
  // program. On failure out stays as it was.
  HRSRC found =
      FindResourceExA(nullptr, reinterpret_cast<LPCSTR>(RT_DIALOG), name, MAKELANGID(LANG_KOREAN, SUBLANG_DEFAULT));
  if (found == nullptr) return false;
  const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(nullptr, found)));
  if (data == nullptr) return false;
  out = TemplateReader(data).Read();
  return true;
}

// Styles are compared for equality, so these shared bits have to be part of each expected value.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// Compares by position: the order of controls in a template sets their tab order, so a reordering
// fails too.
void ExpectControls(const std::vector<Control>& actual, std::vector<Control> expected) {
  // Guards the indexing below. A failed ASSERT leaves only this helper, and the calling test goes
  // on.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Control& a = actual[i];
    const Control& e = expected[i];
    SCOPED_TRACE(testing::Message() << "control " << e.id);
    EXPECT_EQ(a.id, e.id);
    EXPECT_TRUE(a.className == e.className);
    EXPECT_TRUE(a.text == e.text);
    EXPECT_EQ(a.style, e.style) << std::hex << a.style << " vs " << e.style;
    EXPECT_EQ(a.x, e.x);
    EXPECT_EQ(a.y, e.y);
    EXPECT_EQ(a.w, e.w);
    EXPECT_EQ(a.h, e.h);
  }
}

TEST(DialogTemplates, ProgressDialogIsTemplate114) {
  Template t;
  ASSERT_TRUE(LoadTemplate(MAKEINTRESOURCEA(IDD_PROGRESS), t));
  EXPECT_EQ(t.style, static_cast<DWORD>(WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT | DS_CENTER));
  EXPECT_EQ(t.w, 283);
  EXPECT_EQ(t.h, 71);
  EXPECT_TRUE(t.caption == L"patch client");
  EXPECT_EQ(t.pointSize, 9);
  EXPECT_TRUE(t.font == L"\uAD74\uB9BC");  // 굴림
  // Listed in template order, not by id: Cancel comes first, and 1004 stands before 1003.
  ExpectControls(t.controls,
                 std::vector<Control>{
                     {2, L"button", L"Cancel", kChild | BS_DEFPUSHBUTTON | WS_TABSTOP, 226, 50, 50, 14},
                     {1000, L"static", L" ", kChild | SS_LEFT | WS_GROUP, 7, 7, 269, 10},
                     {1001, L"msctls_progress32", L"Progress1", kChild | PBS_SMOOTH | WS_BORDER, 7, 23, 269, 9},
                     {1006, L"static", L"RestTime", kChild | SS_LEFT | WS_GROUP, 7, 39, 33, 9},
                     {1007, L"static", L"Speed", kChild | SS_LEFT | WS_GROUP, 7, 52, 30, 12},
                     {1004, L"static", L" ", kChild | SS_LEFT | WS_GROUP, 45, 40, 139, 8},
                     {1003, L"static", L" ", kChild | SS_LEFT | WS_GROUP, 45, 52, 126, 12},
                 });
}

TEST(DialogTemplates, NoticeDialogIsTemplateNOTICEDLG) {
  Template t;
  ASSERT_TRUE(LoadTemplate(NOTICE_DIALOG_NAME, t));
  EXPECT_EQ(t.style, static_cast<DWORD>(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER));
  EXPECT_EQ(t.w, 231);
  EXPECT_EQ(t.h, 210);
  EXPECT_TRUE(t.caption == L"\uCF00\uC2A4\uD2B8\uB77C\uBCF4 \uACF5\uC9C0\uC0AC\uD56D");  // 케스트라보 공지사항
  EXPECT_EQ(t.pointSize, 9);
  EXPECT_TRUE(t.font == L"\uAD74\uB9BC");
  ExpectControls(
      t.controls,
      std::vector<Control>{
          {1, L"button", L"\uD655\uC778", kChild | BS_DEFPUSHBUTTON | WS_TABSTOP, 187, 187, 37, 16},  // 확인
          {1005, L"edit", L"",
           kChild | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 7, 7, 217, 174},
      });
}

// Reads the icon directory by offset: a 6-byte header with the count at byte 4, then 14-byte
// entries. Entry 1 thus starts at byte 20 and has its bit count in bytes 26 and 27.
TEST(DialogTemplates, IconGroupHoldsTwo32x32Images) {
  HRSRC found = FindResourceA(nullptr, ICON_GROUP_NAME, reinterpret_cast<LPCSTR>(RT_GROUP_ICON));
  ASSERT_NE(found, nullptr);
  const auto* group = static_cast<const uint8_t*>(LockResource(LoadResource(nullptr, found)));
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group[4], 2);  // image count
  int bits[2];
  for (int i = 0; i < 2; ++i) {
    const uint8_t* entry = group + 6 + 14 * i;  // width, height, colours, 0, planes, bit count, ...
    EXPECT_EQ(entry[0], 32);
    EXPECT_EQ(entry[1], 32);
    bits[i] = entry[6] | entry[7] << 8;
  }
  EXPECT_EQ(bits[0], 4);  // 16 colours
  EXPECT_EQ(bits[1], 8);  // 256 colours
  // The directory only describes the images; this shows that the system can build an icon from
  // them.
  EXPECT_NE(LoadIconA(GetModuleHandleA(nullptr), ICON_GROUP_NAME), nullptr);
}

}  // namespace
