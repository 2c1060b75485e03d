/*
 * Tests StageStates: objects made past the inline room still keep their contents and are destroyed
 * newest first, and Make places each object on its type's alignment even after an odd-sized one.
 */
#include "platform/http/exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http {
namespace {

// Records its destruction in a shared log.
struct Tracked {
  std::vector<std::string>* log;
  std::string name;
  char payload[40] = {};
  ~Tracked() { log->push_back(name); }
};

TEST(StageStates, KeepsEveryObjectInPlaceAndDestroysThemLatestFirst) {
  // More objects than the inline room holds: the later ones live on the heap.
  const int count = 20;
  std::vector<std::string> destroyed;
  {
    StageStates states;
    std::vector<Tracked*> made;
    for (int i = 0; i < count; ++i) {
      // Twenty of these, each with a 40-byte payload plus its Held header, overrun the 640-byte
      // inline buffer, so the later ones take the heap path of Make.
      Tracked& t = states.Make<Tracked>(&destroyed, "state " + std::to_string(i));
      t.payload[0] = static_cast<char>('a' + i);
      // The addresses are kept so that the checks below show no object moved while later ones were
      // made.
      made.push_back(&t);
    }
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(made[i]->name, "state " + std::to_string(i));
      EXPECT_EQ(made[i]->payload[0], static_cast<char>('a' + i));
    }
    EXPECT_TRUE(destroyed.empty());
  }
  ASSERT_EQ(destroyed.size(), static_cast<size_t>(count));
  // The destructor walks the prev chain from last_, so the log holds state 19 first and state 0
  // last.
  for (int i = 0; i < count; ++i) EXPECT_EQ(destroyed[i], "state " + std::to_string(count - 1 - i));
}

TEST(StageStates, HonoursAlignment) {
  struct alignas(16) Wide {
    long double value;
  };
  StageStates states;
  // A small object first can leave the next free offset off a 16-byte boundary, so each Wide must
  // be placed on a padded one.
  states.Make<char>('x');
  for (int i = 0; i < 3; ++i) {
    Wide& w = states.Make<Wide>(static_cast<long double>(i));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&w) % alignof(Wide), 0u);
    EXPECT_EQ(w.value, i);
  }
}

}  // namespace
}  // namespace platform::http
