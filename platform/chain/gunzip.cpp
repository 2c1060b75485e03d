#include "platform/chain/gunzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace platform::chain {

std::optional<std::string> Gunzip(std::string_view in, size_t max_out) {
  if (in.size() > UINT_MAX) return std::nullopt;
  z_stream zs{};
  // 16 + MAX_WBITS: gzip wrapper only, no raw deflate or zlib streams.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());

  std::string out;
  constexpr size_t kChunk = 64 * 1024;
  while (out.size() < max_out) {
    size_t room = std::min(kChunk, max_out - out.size());
    size_t old = out.size();
    // Grown by doubling as resize would, except that the step which would
    // double past max_out goes to max_out itself. It is taken one step early:
    // the library doubles any request below twice the capacity, so from
    // above max_out / 2 the last step would allocate twice the cap.
    if (const size_t cap = out.capacity(); old + room > cap) {
      out.reserve(4 * cap > max_out ? max_out : std::max(2 * cap, old + room));
    }
    out.resize(old + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(old + (room - zs.avail_out));
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) return out;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) return std::nullopt;
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return std::nullopt;  // truncated
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
  }
  return out;
}

}  // namespace platform::chain
