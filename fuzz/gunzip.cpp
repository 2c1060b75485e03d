/*
 * Checks the bounded gunzip two ways: decoding arbitrary bytes may fail but never returns more
 * than kMaxOut bytes, and the input compressed by zlib's own gzip must decode back to its first
 * kMaxOut bytes.
 */
#include "platform/chain/gunzip.h"

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Arbitrary bytes must never inflate past the cap; and the input itself,
// gzipped by zlib, must come back unchanged.
namespace {

constexpr size_t kMaxOut = 1 << 20;

std::string Gzip(std::string_view in) {
  z_stream s{};
  // 16 + MAX_WBITS makes zlib write a gzip header and trailer instead of a zlib wrapper, which is
  // the form Gunzip is being tested on.
  if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    __builtin_trap();
  }
  // deflateBound is large enough that a single Z_FINISH call completes, so anything other than
  // Z_STREAM_END traps.
  std::string out(deflateBound(&s, in.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) {
    __builtin_trap();
  }
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> out = platform::chain::Gunzip(in, kMaxOut);
  if (out && out->size() > kMaxOut) {
    __builtin_trap();
  }
  std::optional<std::string> back = platform::chain::Gunzip(Gzip(in), kMaxOut);
  if (!back || *back != in.substr(0, kMaxOut)) {
    __builtin_trap();
  }
  return 0;
}
