#include "platform/http/body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

std::string Pattern(size_t n, size_t seed) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 31 + seed) % 26);
  return s;
}

// Pieces of every size, small ones after large ones and the reverse, must
// come out in order whatever the block boundaries; a large body holds little
// more memory than its bytes.
TEST(BodyTest, AppendsAcrossBlocksAndHoldsLittleMoreThanItsBytes) {
  const std::vector<size_t> sizes = {0, 1, 7, 255, 256, 4000, 70000, 3, 300000, 1, 1 << 20, 17};
  Body body;
  std::string want;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string piece = Pattern(sizes[i], i);
    body.append(piece);
    want += piece;
  }
  EXPECT_EQ(body.size(), want.size());
  EXPECT_EQ(body, want);
  EXPECT_EQ(body.ToString(), want);
  EXPECT_GT(body.PieceCount(), 2u);
  size_t held = 0;
  body.ForEachPiece([&](std::string_view p) { held += p.size(); });
  EXPECT_EQ(held, want.size());

  // Many small writes, as a list is written: the blocks are filled before
  // new ones are made, and at most a block's room is left unused.
  Body list;
  std::string text;
  for (int i = 0; i < 200000; ++i) {
    const std::string row = "{\"id\":\"row-" + std::to_string(i) + "\"},";
    list.append(row);
    text += row;
  }
  EXPECT_EQ(list, text);
  EXPECT_LE(static_cast<double>(list.Held()), 1.1 * static_cast<double>(text.size()));
}

// A body appended to another shares its blocks; writing on either side
// afterwards must not show through in the other.
TEST(BodyTest, SharedBlocksAreNeverWrittenAgain) {
  Body list("[1,2,3");
  Body envelope("{\"data\":");
  envelope.append(list);
  list.append(",4]");
  envelope.append("}");
  EXPECT_EQ(list, "[1,2,3,4]");
  EXPECT_EQ(envelope, "{\"data\":[1,2,3}");

  Body copy = envelope;
  copy.append("!");
  envelope.Truncate(8);
  envelope.append("null}");
  EXPECT_EQ(copy, "{\"data\":[1,2,3}!");
  EXPECT_EQ(envelope, "{\"data\":null}");

  // Room asked for in place lands after the shared bytes, not inside them.
  Body writer(list);
  std::span<char> room = writer.Room(2);
  room[0] = '?';
  writer.CommitTo(room.data() + 1);
  EXPECT_EQ(writer, "[1,2,3,4]?");
  EXPECT_EQ(list, "[1,2,3,4]");
}

TEST(BodyTest, TruncateAcrossBlocksKeepsThePrefix) {
  const std::string text = Pattern(600000, 3);
  for (size_t keep : {size_t{0}, size_t{1}, size_t{255}, size_t{70000}, size_t{599999}, size_t{600000}}) {
    SCOPED_TRACE(keep);
    Body body;
    body.append(text.substr(0, 1000));
    body.append(text.substr(1000));
    body.Truncate(keep);
    EXPECT_EQ(body.size(), keep);
    EXPECT_EQ(body, text.substr(0, keep));
    EXPECT_EQ(body.Prefix(100), text.substr(0, std::min<size_t>(keep, 100)));
    body.append("tail");
    EXPECT_EQ(body, text.substr(0, keep) + "tail");
  }
}

}  // namespace
}  // namespace platform::http
