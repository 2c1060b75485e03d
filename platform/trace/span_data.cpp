/*
 * Helpers on finished spans: the parent check, the big-endian integer forms of trace and span ids,
 * and the text forms of kinds and attribute values.
 */
#include "platform/trace/span_data.h"

namespace platform::trace {

bool SpanData::HasParent() const {
  for (auto b : parent_span_id) {
    if (b != 0) {
      return true;
    }
  }
  return false;
}

namespace {

// Reads 8 bytes most significant first, so bytes 00 … 00 01 give 1.
uint64_t BigEndian(const uint8_t* bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v = v << 8 | bytes[i];
  }
  return v;
}

}  // namespace

int64_t IdHigh(const std::array<uint8_t, 16>& id) {
  // Ids whose first byte is 0x80 or above come out negative.
  return static_cast<int64_t>(BigEndian(id.data()));
}

int64_t IdLow(const std::array<uint8_t, 16>& id) {
  return static_cast<int64_t>(BigEndian(id.data() + 8));
}

int64_t IdValue(const std::array<uint8_t, 8>& id) {
  return static_cast<int64_t>(BigEndian(id.data()));
}

const char* KindName(SpanKind kind) {
  switch (kind) {
    case SpanKind::kServer:
      return "server";
    case SpanKind::kClient:
      return "client";
    case SpanKind::kInternal:
      // kInternal and any value outside these cases give "internal".
      break;
  }
  return "internal";
}

std::string AttrText(const Attribute& a) {
  if (auto* s = std::get_if<std::string>(&a.value)) {
    return *s;
  }
  return std::to_string(std::get<int64_t>(a.value));
}

}  // namespace platform::trace
