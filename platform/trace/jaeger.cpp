// Jaeger export: the Batch structure in Thrift, compact protocol inside an
// emitBatch message for the agent (UDP), binary protocol for the collector
// (HTTP).
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "platform/trace/export.h"

namespace platform::trace {
namespace {

// The Thrift value types the encoders use; each writer maps them to its own protocol's type codes.
enum class TType { kBool, kI32, kI64, kDouble, kString, kStruct, kList };

// Encodes Thrift values into out. Callers must pair every StructBegin with a StructEnd and write
// each Field header before its value. BoolField writes the header and the value together because
// the compact protocol folds a bool into its field header.
class ThriftWriter {
 public:
  virtual ~ThriftWriter() = default;
  virtual void Field(TType type, int16_t id) = 0;
  virtual void BoolField(int16_t id, bool v) = 0;
  virtual void StructBegin() = 0;
  virtual void StructEnd() = 0;
  virtual void ListBegin(TType elem, int32_t size) = 0;
  virtual void I32(int32_t v) = 0;
  virtual void I64(int64_t v) = 0;
  virtual void Double(double v) = 0;
  virtual void String(std::string_view v) = 0;
  std::string out;
};

// Thrift's binary protocol uses fixed-width big-endian integers and ends each struct with a stop
// byte.
class BinaryWriter : public ThriftWriter {
 public:
  // Writes one type byte, then the id as two big-endian bytes; field 5 of string type gives 0B 00
  // 05.
  void Field(TType type, int16_t id) override {
    Byte(Code(type));
    Be(static_cast<uint16_t>(id), 2);
  }
  void BoolField(int16_t id, bool v) override {
    Field(TType::kBool, id);
    Byte(v ? 1 : 0);
  }
  void StructBegin() override {}
  void StructEnd() override { Byte(0); }
  void ListBegin(TType elem, int32_t size) override {
    Byte(Code(elem));
    Be(static_cast<uint32_t>(size), 4);
  }
  void I32(int32_t v) override { Be(static_cast<uint32_t>(v), 4); }
  void I64(int64_t v) override { Be(static_cast<uint64_t>(v), 8); }
  void Double(double v) override {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    Be(bits, 8);
  }
  // Writes the length as a 4-byte big-endian prefix, then the bytes unchanged.
  void String(std::string_view v) override {
    I32(static_cast<int32_t>(v.size()));
    out.append(v);
  }

 private:
  static uint8_t Code(TType t) {
    switch (t) {
      case TType::kBool:
        return 2;
      case TType::kI32:
        return 8;
      case TType::kI64:
        return 10;
      case TType::kDouble:
        return 4;
      case TType::kString:
        return 11;
      case TType::kStruct:
        return 12;
      case TType::kList:
        return 15;
    }
    return 0;
  }
  void Byte(uint8_t b) { out.push_back(static_cast<char>(b)); }
  // Writes the low n bytes of v, most significant first; Be(0x0102, 2) gives 01 02.
  void Be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      Byte(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
};

// Thrift's compact protocol uses variable-length integers and writes each field id as a delta from
// the previous field of the same struct.
class CompactWriter : public ThriftWriter {
 public:
  void Field(TType type, int16_t id) override { Header(Code(type), id); }
  // The bool's value is the type nibble itself, 1 for true and 2 for false, so no value byte
  // follows.
  void BoolField(int16_t id, bool v) override { Header(v ? 1 : 2, id); }
  // Field ids are deltas within one struct, so the enclosing struct's last id is saved here and
  // restored by StructEnd.
  void StructBegin() override {
    last_.push_back(current_);
    current_ = 0;
  }
  void StructEnd() override {
    Byte(0);
    current_ = last_.back();
    last_.pop_back();
  }
  void ListBegin(TType elem, int32_t size) override {
    // A size under 15 shares one byte with the element type, so three structs give 0x3C. A larger
    // size writes 0xF plus the type, then the size as a varint.
    if (size < 15) {
      Byte(static_cast<uint8_t>(size << 4 | Code(elem)));
    } else {
      Byte(static_cast<uint8_t>(0xf0 | Code(elem)));
      Varint(static_cast<uint32_t>(size));
    }
  }
  // Zigzag maps signed to unsigned so that small magnitudes stay short: 0 becomes 0, -1 becomes 1,
  // 1 becomes 2 and -2 becomes 3. The varint follows.
  void I32(int32_t v) override { Varint(static_cast<uint32_t>((v << 1) ^ (v >> 31))); }
  void I64(int64_t v) override { Varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  // Unlike the binary writer, this writer sends doubles little-endian.
  void Double(double v) override {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) {
      Byte(static_cast<uint8_t>(bits >> (8 * i)));
    }
  }
  void String(std::string_view v) override {
    Varint(v.size());
    out.append(v);
  }
  // 0x82 is the compact protocol id. The next byte holds version 1 in its low bits and the message
  // type in its top three bits, so oneway (4) gives 0x81. The sequence number goes through Varint
  // without zigzag.
  void MessageBegin(std::string_view name, uint8_t type, int32_t seq) {
    Byte(0x82);
    Byte(static_cast<uint8_t>(1 | type << 5));
    Varint(static_cast<uint32_t>(seq));
    String(name);
  }

 private:
  static uint8_t Code(TType t) {
    switch (t) {
      case TType::kBool:
        return 1;
      case TType::kI32:
        return 5;
      case TType::kI64:
        return 6;
      case TType::kDouble:
        return 7;
      case TType::kString:
        return 8;
      case TType::kStruct:
        return 12;
      case TType::kList:
        return 9;
    }
    return 0;
  }
  // A delta from 1 to 15 shares one byte with the type, so an i32 field 2 right after field 1
  // gives 0x15. A repeated or decreasing id, or a jump above 15, writes the type byte and then the
  // id as a zigzag varint.
  void Header(uint8_t code, int16_t id) {
    int delta = id - current_;
    if (delta > 0 && delta <= 15) {
      Byte(static_cast<uint8_t>(delta << 4 | code));
    } else {
      Byte(code);
      I32(id);
    }
    current_ = id;
  }
  void Byte(uint8_t b) { out.push_back(static_cast<char>(b)); }
  // Writes seven bits per byte, lowest group first, with the high bit set on every byte but the
  // last, so 300 becomes AC 02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      Byte(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    Byte(static_cast<uint8_t>(v));
  }
  // The last field id written in the open struct; last_ holds the ids saved for the structs that
  // enclose it.
  int16_t current_ = 0;
  std::vector<int16_t> last_;
};

// Tag { 1: key, 2: vType, 3: vStr, 4: vDouble, 5: vBool, 6: vLong }
void Tag(ThriftWriter& w, std::string_view key, std::string_view str) {
  w.StructBegin();
  w.Field(TType::kString, 1);
  w.String(key);
  w.Field(TType::kI32, 2);
  // vType 0 marks a string value, which is carried in field 3.
  w.I32(0);
  w.Field(TType::kString, 3);
  w.String(str);
  w.StructEnd();
}

void Tag(ThriftWriter& w, std::string_view key, int64_t v) {
  w.StructBegin();
  w.Field(TType::kString, 1);
  w.String(key);
  w.Field(TType::kI32, 2);
  // vType 3 goes with the long value in field 6.
  w.I32(3);
  w.Field(TType::kI64, 6);
  w.I64(v);
  w.StructEnd();
}

void Tag(ThriftWriter& w, std::string_view key, bool v) {
  w.StructBegin();
  w.Field(TType::kString, 1);
  w.String(key);
  w.Field(TType::kI32, 2);
  // vType 2 goes with the bool value in field 5.
  w.I32(2);
  w.BoolField(5, v);
  w.StructEnd();
}

// A string value becomes a string tag; any other value is read as an int64_t.
void AttrTag(ThriftWriter& w, const Attribute& a) {
  if (auto* s = std::get_if<std::string>(&a.value)) {
    Tag(w, a.key, std::string_view(*s));
  } else {
    Tag(w, a.key, std::get<int64_t>(a.value));
  }
}

// Writes fields 1 to 9 in rising order, skipping 6, so every compact header is a short delta.
// Times become microseconds by truncating division: a start of 1500 ns and an end of 4700 ns give
// startTime 1 and duration 3.
void WriteSpan(ThriftWriter& w, const SpanData& s) {
  w.StructBegin();
  w.Field(TType::kI64, 1);
  // The trace id fills two i64 fields, with IdLow's result in field 1 and IdHigh's in field 2.
  w.I64(IdLow(s.context.trace_id));
  w.Field(TType::kI64, 2);
  w.I64(IdHigh(s.context.trace_id));
  w.Field(TType::kI64, 3);
  w.I64(IdValue(s.context.span_id));
  w.Field(TType::kI64, 4);
  w.I64(IdValue(s.parent_span_id));
  w.Field(TType::kString, 5);
  w.String(s.name);
  w.Field(TType::kI32, 7);
  w.I32(s.context.flags);
  w.Field(TType::kI64, 8);
  w.I64(s.start_ns / 1000);
  w.Field(TType::kI64, 9);
  w.I64((s.end_ns - s.start_ns) / 1000);

  // The list size is written before its elements, so extra must count exactly the tags that follow
  // the attributes. span.kind is always written, the status code unless the status is Unset, and
  // the description and error tags only for Error. That makes extra 1 for Unset, 2 for Ok and 4
  // for Error.
  int extra = 1 + (s.status != StatusCode::kUnset ? 1 : 0) + (s.status == StatusCode::kError ? 2 : 0);
  w.Field(TType::kList, 10);
  w.ListBegin(TType::kStruct, static_cast<int32_t>(s.attributes.size()) + extra);
  for (const auto& a : s.attributes) {
    AttrTag(w, a);
  }
  Tag(w, "span.kind", std::string_view(KindName(s.kind)));
  if (s.status != StatusCode::kUnset) {
    Tag(w, "otel.status_code", std::string_view(s.status == StatusCode::kOk ? "OK" : "ERROR"));
  }
  if (s.status == StatusCode::kError) {
    Tag(w, "otel.status_description", std::string_view(s.status_description));
    Tag(w, "error", true);
  }
  // Field 11 is left out entirely when the span has no events.
  if (!s.events.empty()) {
    // Log { 1: timestamp, 2: fields }
    w.Field(TType::kList, 11);
    w.ListBegin(TType::kStruct, static_cast<int32_t>(s.events.size()));
    for (const auto& e : s.events) {
      w.StructBegin();
      w.Field(TType::kI64, 1);
      w.I64(e.time_ns / 1000);
      w.Field(TType::kList, 2);
      // The +1 counts the "event" tag carrying the event's name, which is written before its
      // attributes.
      w.ListBegin(TType::kStruct, static_cast<int32_t>(e.attributes.size()) + 1);
      Tag(w, "event", std::string_view(e.name));
      for (const auto& a : e.attributes) {
        AttrTag(w, a);
      }
      w.StructEnd();
    }
  }
  w.StructEnd();
}

// Batch { 1: Process { 1: serviceName, 2: tags }, 2: spans }
void WriteBatch(ThriftWriter& w, const std::vector<SpanData>& batch, size_t begin, size_t end,
                const std::string& service) {
  // Encodes only batch[begin, end). The Process struct carries just serviceName and never writes
  // its tags field.
  w.StructBegin();
  w.Field(TType::kStruct, 1);
  w.StructBegin();
  w.Field(TType::kString, 1);
  w.String(service);
  w.StructEnd();
  w.Field(TType::kList, 2);
  w.ListBegin(TType::kStruct, static_cast<int32_t>(end - begin));
  for (size_t i = begin; i < end; ++i) {
    WriteSpan(w, batch[i]);
  }
  w.StructEnd();
}

std::string AgentPacket(const std::vector<SpanData>& batch, size_t begin, size_t end, const std::string& service,
                        int32_t seq) {
  // A fresh writer is made for each packet, so its field-id state starts at zero. The Batch goes
  // in as field 1 of the call's argument struct, which the outer StructBegin and StructEnd open
  // and close.
  CompactWriter w;
  w.MessageBegin("emitBatch", 4 /* oneway */, seq);
  w.StructBegin();
  w.Field(TType::kStruct, 1);
  WriteBatch(w, batch, begin, end, service);
  w.StructEnd();
  return std::move(w.out);
}

// An encoded packet larger than this many bytes is split before sending.
constexpr size_t kMaxPacket = 65000;

// Owns a UDP socket already connected to the agent and closes it on destruction; seq_ numbers each
// emitBatch message.
class AgentExporter : public Exporter {
 public:
  AgentExporter(int fd, std::string service) : fd_(fd), service_(std::move(service)) {}
  ~AgentExporter() override { ::close(fd_); }

  Error Export(const std::vector<SpanData>& batch) override { return Send(batch, 0, batch.size()); }

 private:
  // Halves the batch until each datagram fits.
  Error Send(const std::vector<SpanData>& batch, size_t begin, size_t end) {
    // seq_ advances on every encoding, including oversized ones that are thrown away, so the
    // numbers actually sent can skip.
    std::string packet = AgentPacket(batch, begin, end, service_, ++seq_);
    if (packet.size() > kMaxPacket) {
      if (end - begin == 1) {
        return NewError("jaeger agent: span \"" + batch[begin].name + "\" exceeds the datagram size");
      }
      // Ten spans too big for one packet go as [0,5) and [5,10), and each half is split again if
      // it is still too big. A lone oversized span fails on its own while the other half is still
      // sent, and the first error is the one returned.
      size_t mid = begin + (end - begin) / 2;
      Error first = Send(batch, begin, mid);
      Error second = Send(batch, mid, end);
      return !first.ok() ? first : second;
    }
    // With MSG_DONTWAIT, a full send buffer becomes an immediate error instead of a wait.
    if (::send(fd_, packet.data(), packet.size(), MSG_DONTWAIT) < 0) {
      return NewError(std::string("jaeger agent: ") + std::strerror(errno));
    }
    return OkError();
  }

  int fd_;
  std::string service_;
  int32_t seq_ = 0;
};

// POSTs the whole batch in binary encoding with a 10-second timeout; any status outside 2xx is an
// error.
class CollectorExporter : public Exporter {
 public:
  CollectorExporter(std::string url, std::string service) : url_(std::move(url)), service_(std::move(service)) {}
  Error Export(const std::vector<SpanData>& batch) override {
    return HttpPost(url_, EncodeJaegerBinary(batch, service_), "application/x-thrift", {}, std::chrono::seconds(10));
  }

 private:
  std::string url_;
  std::string service_;
};

}  // namespace

std::string EncodeJaegerBinary(const std::vector<SpanData>& batch, const std::string& service) {
  BinaryWriter w;
  WriteBatch(w, batch, 0, batch.size(), service);
  return std::move(w.out);
}

std::string EncodeJaegerAgentCompact(const std::vector<SpanData>& batch, const std::string& service, int32_t seq) {
  return AgentPacket(batch, 0, batch.size(), service, seq);
}

Result<std::unique_ptr<Exporter>> NewJaegerExporter(const std::string& endpoint, const std::string& service) {
  constexpr std::string_view kUdp = "udp://";
  if (!endpoint.starts_with(kUdp)) {
    return std::unique_ptr<Exporter>(std::make_unique<CollectorExporter>(endpoint, service));
  }
  std::string hostport = endpoint.substr(kUdp.size());
  while (!hostport.empty() && hostport.back() == '/') {
    hostport.pop_back();
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) {
    return NewError("jaeger agent endpoint needs host:port: " + endpoint);
  }
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // Only the first resolved address is used.
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return NewError("jaeger agent endpoint " + hostport + ": " + gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // connect fixes the destination, so Send can call send without an address. The descriptor and
  // the address list are released on both paths.
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    Error err = NewError("jaeger agent endpoint " + hostport + ": " + std::strerror(errno));
    if (fd >= 0) {
      ::close(fd);
    }
    freeaddrinfo(res);
    return err;
  }
  freeaddrinfo(res);
  return std::unique_ptr<Exporter>(std::make_unique<AgentExporter>(fd, service));
}

}  // namespace platform::trace
