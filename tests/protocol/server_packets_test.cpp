// The readers of server packet heads against the builders and against bytes laid out by
// hand, and the head writers for packets no builder makes.
#include "protocol/server_packets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ServerPacketHeads, ReadFieldsFromBytesLaidOutByHand) {
  const Bytes header = {OP_FILE_HEADER, 13, 0, 0x04, 0x03, 0x02, 0x01, 0xff, 0xff, 0xff, 0xff, 'a', 0};
  const protocol::FileHeaderHead h = protocol::ReadFileHeaderHead(header.data());
  EXPECT_EQ(h.length, 13);
  EXPECT_EQ(h.size, 0x01020304u);
  EXPECT_EQ(h.patchNumber, -1);
  EXPECT_EQ(protocol::FileNameBytes(h.length), 2);
  const Bytes notice = {OP_NOTICE, 0x02, 0x01, 'x'};
  EXPECT_EQ(protocol::ReadDeclaredLength(notice.data()), 0x0102);
  EXPECT_EQ(protocol::NoticeTextBytes(0x0102), 0x0102 - 3);
  const Bytes resume = {OP_RESUME, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(protocol::ReadResumeOffset(resume.data()), 0x12345678u);
}

// What the builders write, the readers give back, at the ends of every field's range.
TEST(ServerPacketHeads, ReadBackWhatTheBuildersWrote) {
  struct Case {
    uint32_t size;
    int32_t patch;
    std::string name;
  };
  const Case cases[] = {{0, 0, "a"}, {0xFFFFFFFFu, -1, "x.kgz"}, {0x7FFFFFFFu, 0x7FFFFFFF, std::string(255, 'n')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const Bytes built = protocol::BuildFileHeader(c.size, c.patch, c.name);
    ASSERT_FALSE(built.empty());
    const protocol::FileHeaderHead h = protocol::ReadFileHeaderHead(built.data());
    EXPECT_EQ(h.length, built.size());
    EXPECT_EQ(h.size, c.size);
    EXPECT_EQ(h.patchNumber, c.patch);
    EXPECT_EQ(protocol::FileNameBytes(h.length), static_cast<int>(c.name.size() + 1));
  }
  for (size_t text : {size_t{0}, size_t{1}, protocol::kMaxNoticeText}) {
    const Bytes notice = protocol::BuildNotice(std::string(text, 't'));
    EXPECT_EQ(protocol::ReadDeclaredLength(notice.data()), notice.size());
    EXPECT_EQ(protocol::NoticeTextBytes(protocol::ReadDeclaredLength(notice.data())), static_cast<int>(text + 1));
  }
  for (uint32_t offset : {0u, 1u, 0xFFFFFFFFu}) {
    EXPECT_EQ(protocol::ReadResumeOffset(protocol::BuildResume(offset).data()), offset);
  }
}

// A declared length shorter than the head leaves no room: the count goes negative
// instead of wrapping to a huge name.
TEST(ServerPacketHeads, LengthBelowTheHeadLeavesNegativeRoom) {
  EXPECT_EQ(protocol::FileNameBytes(protocol::kFileHeaderHead), 0);
  EXPECT_EQ(protocol::FileNameBytes(5), 5 - protocol::kFileHeaderHead);
  EXPECT_EQ(protocol::FileNameBytes(0), -protocol::kFileHeaderHead);
  EXPECT_EQ(protocol::NoticeTextBytes(0), -protocol::kNoticeHead);
  EXPECT_EQ(protocol::FileNameBytes(0xFFFF), 0xFFFF - protocol::kFileHeaderHead);
}

// The writers put any value in place, also those a builder refuses (a head without room
// for a name): the hostile servers of tests send them.
TEST(ServerPacketHeads, WritersPutAnyValue) {
  Bytes head(protocol::kFileHeaderHead, 0xAA);
  protocol::PutFileHeaderHead(head.data(), 5, 0x01020304u, -2);
  EXPECT_EQ(head, (Bytes{OP_FILE_HEADER, 5, 0, 0x04, 0x03, 0x02, 0x01, 0xfe, 0xff, 0xff, 0xff}));
  const Bytes built = protocol::BuildFileHeader(9, 3, "abc");
  Bytes again(built.size(), 0);
  protocol::PutFileHeaderHead(again.data(), static_cast<uint16_t>(built.size()), 9, 3);
  std::copy(built.begin() + protocol::kFileHeaderHead, built.end(), again.begin() + protocol::kFileHeaderHead);
  EXPECT_EQ(again, built);
  Bytes notice(protocol::kNoticeHead, 0);
  protocol::PutVariableHead(notice.data(), OP_NOTICE, 0xFFFF);
  EXPECT_EQ(notice, (Bytes{OP_NOTICE, 0xff, 0xff}));
}

}  // namespace
