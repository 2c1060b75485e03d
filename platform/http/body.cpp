/*
 * Implements Body as a list of pieces, each a length over a reference-counted Block whose bytes
 * follow its header in the same allocation. Writers take space from Room and count it with
 * CommitTo; append of text copies through that pair, while append of another Body and the copy
 * constructor share blocks by raising their counts. Room writes into the last block only when this
 * body is its sole owner, so shared bytes never change. Grow sizes new blocks from grown_ and any
 * Expect hint, and Unref frees a block when its last reference goes.
 */
#include "platform/http/body.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <new>

namespace platform::http {
namespace {

// Allocation sizes, header included. The first block suits an envelope; each
// later one is as large as all before it together, up to kMaxBlock, so that
// a large answer takes few blocks and leaves at most one block's room unused.
constexpr size_t kMinBlock = 256;
constexpr size_t kMaxBlock = size_t{256} << 10;
constexpr size_t kPage = 4096;

// Rounds up to the allocator's size classes (four per doubling), so that the
// room asked for is the room the allocator hands out.
size_t AllocSize(size_t bytes) {
  if (bytes <= kMinBlock) return kMinBlock;
  if (bytes > kMaxBlock) return (bytes + kPage - 1) / kPage * kPage;
  // For 1000 bytes, bit_floor(999) is 512, the step 128 and the result 1024; 300 bytes give a step
  // of 64 and 320. Above kMaxBlock sizes round to whole 4096-byte pages.
  const size_t step = std::bit_floor(bytes - 1) / 4;
  return (bytes + step - 1) / step * step;
}

}  // namespace

Body::Block* Body::NewBlock(size_t bytes) {
  // Uninitialised on purpose: every byte is written before it counts.
  void* at = ::operator new(bytes);
  Block* b = static_cast<Block*>(at);
  b->refs.store(1, std::memory_order_relaxed);
  // AllocSize never returns less than 256, so bytes always exceeds the header.
  b->cap = static_cast<uint32_t>(bytes - sizeof(Block));
  return b;
}

void Body::Unref(Block* b) {
  // acq_rel makes the last owner see every write made through other bodies before the block is
  // freed.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ::operator delete(static_cast<void*>(b));
  }
}

void Body::Release() {
  for (const Piece& p : pieces_) Unref(p.block);
  pieces_.clear();
  size_ = 0;
}

Body::Body(const Body& other) : pieces_(other.pieces_), size_(other.size_) {
  // grown_ and expect_ are not copied, so blocks the copy makes later start small again.
  for (const Piece& p : pieces_) p.block->refs.fetch_add(1, std::memory_order_relaxed);
}

Body& Body::operator=(const Body& other) {
  if (this != &other) {
    // Copy first, then swap: the old pieces are released by copy's destructor.
    Body copy(other);
    swap(copy);
  }
  return *this;
}

Body::Body(Body&& other) noexcept
    : pieces_(std::move(other.pieces_)), size_(other.size_), grown_(other.grown_), expect_(other.expect_) {
  other.pieces_.clear();
  other.size_ = 0;
  other.grown_ = 0;
  other.expect_ = 0;
}

Body& Body::operator=(Body&& other) noexcept {
  if (this != &other) {
    Body taken(std::move(other));
    swap(taken);
  }
  return *this;
}

void Body::swap(Body& other) noexcept {
  pieces_.swap(other.pieces_);
  std::swap(size_, other.size_);
  std::swap(grown_, other.grown_);
  std::swap(expect_, other.expect_);
}

void Body::clear() {
  Release();
  grown_ = 0;
}

Body::Block* Body::Grow(size_t n) {
  // With grown_ 0 the first block is 256 bytes; after two of 256, grown_ is 512 and the next asks
  // 512, so each block about doubles the total until kMaxBlock.
  size_t want = std::clamp(grown_, kMinBlock, kMaxBlock);
  if (expect_ != 0) {
    want = std::max(want, expect_ + sizeof(Block));
    // The hint serves only the next block.
    expect_ = 0;
  }
  const size_t bytes = AllocSize(std::max(want, n + sizeof(Block)));
  Block* b = NewBlock(bytes);
  grown_ += bytes;
  pieces_.push_back({b, 0});
  return b;
}

std::span<char> Body::Room(size_t n) {
  if (!pieces_.empty()) {
    Piece& last = pieces_.back();
    const size_t left = last.block->cap - last.size;
    // refs == 1 keeps a writer out of a block another body shares, even past its own piece's end;
    // left > 0 keeps Room(0) from returning an empty span.
    if (left >= n && left > 0 && last.block->refs.load(std::memory_order_acquire) == 1) {
      return {last.block->data() + last.size, left};
    }
  }
  Block* b = Grow(n);
  return {b->data(), b->cap};
}

void Body::CommitTo(const char* end) {
  if (end == nullptr || pieces_.empty()) return;
  Piece& last = pieces_.back();
  // end must lie in the last block at or past what is already committed; nullptr or an empty body
  // commits nothing.
  const size_t now = static_cast<size_t>(end - last.block->data());
  assert(now >= last.size && now <= last.block->cap);
  size_ += now - last.size;
  last.size = now;
}

void Body::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // Fills what is left of the last block before making another.
    std::span<char> room = Room(1);
    const size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    CommitTo(room.data() + n);
    bytes.remove_prefix(n);
  }
}

void Body::append(const Body& other) {
  if (&other == this) {
    // Appending itself goes through a copy, so the loop does not read pieces_ while pushing onto
    // it.
    Body copy(other);
    append(copy);
    return;
  }
  for (const Piece& p : other.pieces_) {
    if (p.size == 0) continue;
    p.block->refs.fetch_add(1, std::memory_order_relaxed);
    pieces_.push_back(p);
    size_ += p.size;
  }
}

void Body::Truncate(size_t n) {
  while (size_ > n) {
    Piece& last = pieces_.back();
    // For pieces of 1000 and 300 bytes, Truncate(900) drops the whole 300-byte piece, then cuts
    // 100 from the first.
    const size_t cut = std::min(last.size, size_ - n);
    last.size -= cut;
    size_ -= cut;
    if (last.size == 0) {
      Unref(last.block);
      pieces_.pop_back();
    }
  }
}

size_t Body::Held() const {
  size_t held = 0;
  const Block* last = nullptr;
  for (const Piece& p : pieces_) {
    // Only consecutive pieces on one block count it once.
    if (p.block != last) held += sizeof(Block) + p.block->cap;
    last = p.block;
  }
  return held;
}

std::string Body::ToString() const {
  std::string out;
  out.reserve(size_);
  ForEachPiece([&](std::string_view s) { out.append(s); });
  return out;
}

std::string Body::Prefix(size_t n) const {
  std::string out;
  for (const Piece& p : pieces_) {
    if (out.size() >= n) break;
    out.append(p.block->data(), std::min(p.size, n - out.size()));
  }
  return out;
}

bool operator==(const Body& a, std::string_view b) {
  if (a.size_ != b.size()) return false;
  for (const Body::Piece& p : a.pieces_) {
    // The sizes are already equal, so b never runs short of a piece.
    if (std::memcmp(p.block->data(), b.data(), p.size) != 0) return false;
    b.remove_prefix(p.size);
  }
  return true;
}

}  // namespace platform::http
