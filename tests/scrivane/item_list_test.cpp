// An event's items through every way a list is built, copied, moved and
// assigned, inline (up to four) and in a vector (five): run under the
// address sanitizer, a place built twice or never destroyed shows.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scrivane/scrivane.h"

namespace {

using scrivane::Item;
using scrivane::ItemList;

struct Point {
  int x, y;
  friend std::ostream& operator<<(std::ostream& os, const Point& p) {
    return os << '(' << p.x << ',' << p.y << ')';
  }
};

struct Unprintable {
  friend std::ostream& operator<<(std::ostream&, const Unprintable&) {
    throw std::runtime_error("cannot print");
  }
};

// Texts too long to stay inside a std::string, beside other kinds.
const std::string longText(100, 'x');
const std::vector<Item> pool = {Item(longText), Item(Point{1, 2}), Item(int64_t{-3}),
                                Item(std::string(40, 'y')),
                                Item(std::make_error_code(std::errc::io_error))};

std::string render(const ItemList& list) {
  std::ostringstream os;
  for (const Item& item : list) os << item << '|';
  return os.str();
}

std::string render(std::size_t count) {
  std::ostringstream os;
  for (std::size_t i = 0; i < count; ++i) os << pool[i] << '|';
  return os.str();
}

// A list of the first `count` items of the pool, built as a call builds it.
ItemList listOf(std::size_t count) {
  switch (count) {
    case 0: return ItemList::of();
    case 1: return ItemList::of(longText);
    case 2: return ItemList::of(longText, Point{1, 2});
    case 3: return ItemList::of(longText, Point{1, 2}, -3);
    case 4: return ItemList::of(longText, Point{1, 2}, -3, std::string(40, 'y'));
    default:
      return ItemList::of(longText, Point{1, 2}, -3, std::string(40, 'y'),
                          std::make_error_code(std::errc::io_error));
  }
}

// The same, from items already made.
ItemList bracedListOf(std::size_t count) {
  const auto& p = pool;
  switch (count) {
    case 0: return ItemList{};
    case 1: return ItemList{p[0]};
    case 2: return ItemList{p[0], p[1]};
    case 3: return ItemList{p[0], p[1], p[2]};
    case 4: return ItemList{p[0], p[1], p[2], p[3]};
    default: return ItemList{p[0], p[1], p[2], p[3], p[4]};
  }
}

TEST(ItemListTest, BuildsCopiesMovesAndAssignsEverySize) {
  for (std::size_t n = 0; n <= pool.size(); ++n) {
    SCOPED_TRACE(n);
    const std::string expected = render(n);
    const ItemList built = listOf(n);
    EXPECT_EQ(built.size(), n);
    EXPECT_EQ(render(built), expected);
    EXPECT_EQ(render(bracedListOf(n)), expected);

    ItemList copy = built;
    EXPECT_EQ(render(copy), expected);
    EXPECT_EQ(render(built), expected);
    ItemList moved = std::move(copy);
    EXPECT_EQ(render(moved), expected);

    // Over lists of every other size, inline and not.
    for (std::size_t m = 0; m <= pool.size(); ++m) {
      SCOPED_TRACE(m);
      ItemList target = listOf(m);
      target = built;
      EXPECT_EQ(render(target), expected);
      ItemList other = listOf(m);
      other = std::move(target);
      EXPECT_EQ(render(other), expected);
      ItemList source = listOf(m);
      other = source;
      EXPECT_EQ(render(other), render(m));
    }
    ItemList self = listOf(n);
    ItemList& alias = self;
    self = alias;
    EXPECT_EQ(render(self), expected);
  }
}

// A queue's slot is assigned every event it carries: the texts it holds
// keep their buffers, so a slot that once held a long line allocates
// nothing for the next ones.
TEST(ItemListTest, CopyAssignmentKeepsTheBuffersOfTheTextsItOverwrites) {
  ItemList slot = ItemList::of(std::string(100, 'x'), Point{1, 2});
  const ItemList next = ItemList::of(std::string(40, 'y'), 7);
  slot = next;
  EXPECT_EQ(render(slot), std::string(40, 'y') + "|7|");
  ASSERT_NE(slot[0].text(), nullptr);
  EXPECT_GE(slot[0].text()->capacity(), 100U);
}

TEST(ItemListTest, AnItemThatThrowsLeavesNothingBehind) {
  // The text built before it is destroyed: the leak checker would see it.
  EXPECT_THROW(ItemList::of(longText, std::string(50, 'z'), Unprintable{}), std::runtime_error);
  EXPECT_THROW(ItemList::of(longText, 1, 2, 3, Unprintable{}), std::runtime_error);
}

}  // namespace
