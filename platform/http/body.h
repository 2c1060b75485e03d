#pragma once

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

// The bytes of an answer, kept as a chain of blocks: a large answer grows by
// adding blocks instead of moving (and zero-filling) what is already written,
// and the socket write takes the blocks as they lie.
namespace platform::http {

class Body {
 public:
  Body() = default;
  Body(std::string_view text) { append(text); }  // NOLINT(google-explicit-constructor)
  // Copies share the blocks; neither side writes into a shared block again.
  Body(const Body& other);
  Body& operator=(const Body& other);
  Body(Body&& other) noexcept;
  Body& operator=(Body&& other) noexcept;
  ~Body() { Release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(std::string_view bytes);
  // Appends `other`'s bytes by sharing its blocks: nothing is copied.
  void append(const Body& other);
  void assign(std::string_view bytes) {
    clear();
    append(bytes);
  }
  void clear();
  void swap(Body& other) noexcept;
  // Keeps the first `n` bytes (n <= size()).
  void Truncate(size_t n);

  // Writing in place: at least `n` writable bytes after the last one, in one
  // run (the rest of the last block, or a new block). They count once
  // CommitTo is called with the end of what was written into them.
  std::span<char> Room(size_t n);
  void CommitTo(const char* end);
  // The next new block holds at least `n` bytes (a size expected from
  // earlier answers), so that a body of about that size is one block.
  void Expect(size_t n) { expect_ = n; }

  // The bytes, one view per block, in order.
  template <class Fn>
  void ForEachPiece(Fn&& fn) const {
    for (const Piece& p : pieces_) fn(std::string_view(p.block->data(), p.size));
  }
  size_t PieceCount() const { return pieces_.size(); }
  // Bytes of the blocks the body holds, shared ones included.
  size_t Held() const;
  // A contiguous copy, for logs and tests.
  std::string ToString() const;
  // The first `n` bytes (fewer when the body is shorter), copied.
  std::string Prefix(size_t n) const;

  friend bool operator==(const Body& a, std::string_view b);
  friend std::ostream& operator<<(std::ostream& os, const Body& b) { return os << b.ToString(); }

 private:
  struct Block {
    std::atomic<uint32_t> refs;  // bodies sharing it (an answer may change threads)
    uint32_t cap;                // bytes after the header
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };
  struct Piece {
    Block* block;
    size_t size;
  };

  static Block* NewBlock(size_t bytes);
  static void Unref(Block* b);
  void Release();
  // A new block for at least `n` more bytes, sized from the blocks made so far.
  Block* Grow(size_t n);

  // Four pieces hold a typical answer (an envelope around a list) without a
  // further allocation.
  boost::container::small_vector<Piece, 4> pieces_;
  size_t size_ = 0;
  size_t grown_ = 0;   // bytes of the blocks this body made itself
  size_t expect_ = 0;  // see Expect
};

}  // namespace platform::http
