#include "platform/sql/rowdecoder.h"

#include <gtest/gtest.h>
#include <mysql.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::sql {
namespace {

MYSQL_FIELD Field(const char* name, enum_field_types type) {
  MYSQL_FIELD f{};
  f.name = const_cast<char*>(name);
  f.name_length = static_cast<unsigned>(std::char_traits<char>::length(name));
  f.type = type;
  f.length = 20;
  return f;
}

void PutInt64(std::vector<unsigned char>& row, int64_t v) {
  for (int i = 0; i < 8; ++i) {
    row.push_back(static_cast<unsigned char>(static_cast<uint64_t>(v) >> (8 * i)));
  }
}

// A binary row as the server sends it: texts with their length prefix,
// integers in eight bytes, a date as its length and parts.
class RowDecoderTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { mysql_library_init(0, nullptr, nullptr); }

  // Feeds the columns in order as the library does; a null column is a NULL.
  void ReadRow(std::vector<unsigned char>& row, const std::vector<bool>& nulls) {
    unsigned char* p = row.data();
    for (unsigned i = 0; i < nulls.size(); ++i) {
      RowDecoder::ReadColumn(&decoder_, i, nulls[i] ? nullptr : &p);
    }
    EXPECT_EQ(p, row.data() + row.size()) << "every value consumed, no more";
  }

  RowDecoder decoder_;
};

TEST_F(RowDecoderTest, ReadsTextsInPlaceConvertsTheRestAndGrowsShortBuffers) {
  const std::string long_text(300, 'x');
  const MYSQL_FIELD fields[] = {Field("name", MYSQL_TYPE_VAR_STRING), Field("id", MYSQL_TYPE_LONGLONG),
                                Field("day", MYSQL_TYPE_DATE), Field("missing", MYSQL_TYPE_VAR_STRING),
                                Field("blob", MYSQL_TYPE_BLOB)};
  // A 4-byte start buffer is too short for the number and the date: both are
  // converted again into a grown buffer.
  decoder_.Bind(fields, 5, 4);
  ASSERT_EQ(decoder_.names(), (std::vector<std::string>{"name", "id", "day", "missing", "blob"}));

  std::vector<unsigned char> row = {5, 'h', 'e', 'l', 'l', 'o'};
  PutInt64(row, 1234567890123);
  row.insert(row.end(), {4, 0xE8, 0x07, 2, 29});
  row.insert(row.end(), {252, 300 & 0xFF, 300 >> 8});
  row.insert(row.end(), long_text.begin(), long_text.end());
  ReadRow(row, {false, false, false, true, false});

  const std::vector<Cell>& cells = decoder_.cells();
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(cells[0].text, "hello");
  EXPECT_EQ(cells[1].text, "1234567890123");
  EXPECT_EQ(cells[2].text, "2024-02-29");
  EXPECT_TRUE(cells[3].null);
  EXPECT_TRUE(cells[3].text.empty());
  EXPECT_EQ(cells[4].text, long_text);
  for (size_t i : {0, 1, 2, 4}) {
    EXPECT_FALSE(cells[i].null) << i;
  }
  // Texts are views into the received row, not copies.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(cells[0].text.data()), row.data() + 1);

  // The next row reuses the grown buffers; a shorter value is not mixed with the longer one before it,
  // and a column NULL before holds a value now.
  std::vector<unsigned char> next = {0};
  PutInt64(next, -5);
  next.insert(next.end(), {4, 0xD0, 0x07, 1, 1});
  next.insert(next.end(), {1, 'y'});
  next.insert(next.end(), {250});
  next.insert(next.end(), 250, 'z');
  ReadRow(next, {false, false, false, false, false});
  EXPECT_EQ(cells[0].text, "");
  EXPECT_FALSE(cells[0].null) << "an empty text is not NULL";
  EXPECT_EQ(cells[1].text, "-5");
  EXPECT_EQ(cells[2].text, "2000-01-01");
  EXPECT_EQ(cells[3].text, "y");
  EXPECT_FALSE(cells[3].null);
  EXPECT_EQ(cells[4].text, std::string(250, 'z'));
}

TEST_F(RowDecoderTest, UnsignedAndWideLengthPrefixes) {
  MYSQL_FIELD big = Field("n", MYSQL_TYPE_LONGLONG);
  big.flags |= UNSIGNED_FLAG;
  const MYSQL_FIELD fields[] = {big, Field("t", MYSQL_TYPE_MEDIUM_BLOB)};
  decoder_.Bind(fields, 2);
  const std::string text(70000, 'q');  // past 65535: a three-byte length
  std::vector<unsigned char> row;
  PutInt64(row, -1);
  row.insert(row.end(), {253, 70000 & 0xFF, (70000 >> 8) & 0xFF, 70000 >> 16});
  row.insert(row.end(), text.begin(), text.end());
  ReadRow(row, {false, false});
  EXPECT_EQ(decoder_.cells()[0].text, "18446744073709551615");
  EXPECT_EQ(decoder_.cells()[1].text.size(), text.size());
  EXPECT_EQ(decoder_.cells()[1].text, text);
}

}  // namespace
}  // namespace platform::sql
