// The safe-name rule: one table of received names, accepted and refused, with both
// separators, and the rule that refused each one.
#include "install/safe_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  const char* name;
  const char* refusedBy;  // null: accepted
};

const NameCase kNames[] = {
    // Accepted: plain names, folders with either separator, extensions, Korean names.
    {"data", nullptr},
    {"readme.txt", nullptr},
    {"data\\map\\field.bin", nullptr},
    {"data/map/field.bin", nullptr},
    {"data\\map/field.bin", nullptr},
    {"sub.dir\\data.kgz", nullptr},
    {".hidden", nullptr},
    {"..data", nullptr},
    {"data..bin", nullptr},
    {"a b", nullptr},
    {"맵\\필드.bin", nullptr},
    {"\xB0\xA1\x81\x41\xFD\xFE.txt", nullptr},  // lead bytes with trail bytes at both ends of their ranges
    {"console", nullptr},
    {"COM10", nullptr},
    {"LPT.txt", nullptr},
    {"CONIN", nullptr},
    {"CONOUT$x", nullptr},
    {"COM\xA9\xF9", nullptr},  // a superscript four: no device
    {"CONX", nullptr},
    {"xCON", nullptr},
    {"data\\AUXILIARY\\x", nullptr},
    // Absolute, UNC and device paths.
    {"/etc/passwd", "absolute path"},
    {"\\Windows\\win.ini", "absolute path"},
    {"\\\\server\\share\\x", "absolute path"},
    {"//server/share/x", "absolute path"},
    {"\\\\?\\C:\\x", "absolute path"},
    {"\\\\.\\PhysicalDrive0", "absolute path"},
    {"C:\\Windows\\win.ini", "drive letter"},
    {"c:x", "drive letter"},
    {"z:", "drive letter"},
    // Dot components, anywhere and with either separator.
    {"..", "dot component"},
    {".", "dot component"},
    {"..\\kesexe.exe", "dot component"},
    {"../kesexe.exe", "dot component"},
    {"data\\..\\..\\x", "dot component"},
    {"data/../../x", "dot component"},
    {"data\\..", "dot component"},
    {".\\data", "dot component"},
    {"data/./x", "dot component"},
    // Empty names and components.
    {"", "empty name"},
    {"data\\", "empty component"},
    {"data/", "empty component"},
    {"data\\\\x", "empty component"},
    {"data//x", "empty component"},
    // Alternate data streams and other colons.
    {"data:stream", "colon"},
    {"data\\x.bin:$DATA", "colon"},
    {"data\\c:x", "colon"},
    // Reserved device names, any case, with or without an extension, in any component.
    {"CON", "reserved device name"},
    {"con", "reserved device name"},
    {"Prn.txt", "reserved device name"},
    {"aux.tar.gz", "reserved device name"},
    {"NUL", "reserved device name"},
    {"nul .txt", "reserved device name"},
    {"COM1", "reserved device name"},
    {"com9.log", "reserved device name"},
    {"LPT1", "reserved device name"},
    {"lpt9", "reserved device name"},
    {"data\\CON\\x", "reserved device name"},
    {"data/aux", "reserved device name"},
    {"CONIN$", "reserved device name"},
    {"conin$.txt", "reserved device name"},
    {"CONOUT$", "reserved device name"},
    {"data\\Conout$ .log", "reserved device name"},
    {"COM0", "reserved device name"},
    {"lpt0.txt", "reserved device name"},
    // COM and LPT with a superscript digit: code page 949 and Windows ANSI bytes.
    {"COM\xA9\xF6", "reserved device name"},
    {"lpt\xA9\xF7.txt", "reserved device name"},
    {"COM\xA9\xF8", "reserved device name"},
    {"COM\xB9", "not code page 949"},
    {"LPT\xB2.txt", "not code page 949"},
    {"com\xB3", "not code page 949"},
    // Names that are not well-formed code page 949: a lead byte without its trail byte,
    // which Windows' path functions drop or join with what follows.
    {"NUL\x81", "not code page 949"},
    {"..\x81", "not code page 949"},
    {"data\x81\\x", "not code page 949"},
    {"data\xB0/x", "not code page 949"},
    {"a\xB0.txt", "not code page 949"},
    {"a\x80", "not code page 949"},
    {"a\xFF", "not code page 949"},
    // Pairs of the right shape that code page 949 assigns nothing to: Windows' ANSI file
    // functions would open another name.
    {"\xC9\xA1.txt", "not code page 949"},
    {"data\\\xFE\xFE", "not code page 949"},
    {"a\xAD\xA1", "not code page 949"},
    {"a\xC6\x53", "not code page 949"},
    // Trailing dots and blanks, which Windows strips (so "a." and "a" are one file).
    {"data.", "trailing dot or blank"},
    {"data ", "trailing dot or blank"},
    {"data.\\x", "trailing dot or blank"},
    {"data /x", "trailing dot or blank"},
    {"...", "trailing dot or blank"},
    // Characters Windows forbids in names.
    {"a<b", "forbidden character"},
    {"a>b", "forbidden character"},
    {"a\"b", "forbidden character"},
    {"a|b", "forbidden character"},
    {"a?b", "forbidden character"},
    {"a*b", "forbidden character"},
    {"data\\*.bin", "forbidden character"},
    // Control characters.
    {"a\tb", "control character"},
    {"a\nb", "control character"},
    {"\x01", "control character"},
    {"data\\x\x1f", "control character"},
    {"a\x7f", "control character"},
};

TEST(IsSafeRelativePath, AcceptsOnlyNamesThatStayInsideTheFolder) {
  for (const NameCase& c : kNames) {
    const char* reason = nullptr;
    bool safe = install::IsSafeRelativePath(c.name, &reason);
    if (c.refusedBy == nullptr) {
      EXPECT_TRUE(safe) << "name \"" << c.name << "\" refused by " << (reason ? reason : "?");
    } else {
      EXPECT_FALSE(safe) << "name \"" << c.name << "\" accepted";
      if (!safe) {
        EXPECT_EQ(std::string(reason ? reason : ""), c.refusedBy) << "name \"" << c.name << "\"";
      }
    }
  }
}

TEST(IsSafeRelativePath, RefusesNullAndWorksWithoutAReason) {
  EXPECT_FALSE(install::IsSafeRelativePath(nullptr));
  EXPECT_FALSE(install::IsSafeRelativePath("..\\x"));
  EXPECT_TRUE(install::IsSafeRelativePath("x"));
}

}  // namespace
