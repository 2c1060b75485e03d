/*
 * Serialises span structures into Thrift's binary and compact encodings, appending every byte to
 * the shared `out` buffer that the caller reads when done. Both writers take the same call
 * sequence: StructBegin, then Field or BoolField followed by the field's value for each field,
 * with nested structs and lists written the same way, and StructEnd to close the struct. The
 * binary writer emits fixed-width big-endian values with full field ids. The compact writer uses
 * varints, zigzag signed integers and field ids coded as deltas, so it keeps a stack of the last
 * id in each open struct.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// Writers of the two Thrift protocols Jaeger takes: binary (collector) and
// compact (agent). Only what the Jaeger structures need.
namespace platform::trace {

// The value types the writers can encode; each writer's Code maps them to its own protocol's wire
// type id.
enum class TType { kBool, kI32, kI64, kDouble, kString, kStruct, kList };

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

class BinaryWriter : public ThriftWriter {
 public:
  void Field(TType type, int16_t id) override {
    Byte(Code(type));
    // The field id follows the one-byte type as 2 big-endian bytes; for example, i64 field 3
    // writes 0A 00 03.
    Be(static_cast<uint16_t>(id), 2);
  }
  void BoolField(int16_t id, bool v) override {
    Field(TType::kBool, id);
    Byte(v ? 1 : 0);
  }
  // Binary structs have no opening marker; only the stop byte that StructEnd writes bounds them.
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
  // Writes the low n bytes of v, most significant first: Be(0x0102, 2) gives 01 02.
  void Be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      Byte(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
};

class CompactWriter : public ThriftWriter {
 public:
  void Field(TType type, int16_t id) override { Header(Code(type), id); }
  // Compact booleans carry their value in the header's type nibble, 1 for true and 2 for false,
  // with no value byte after it.
  void BoolField(int16_t id, bool v) override { Header(v ? 1 : 2, id); }
  void StructBegin() override {
    // Field deltas in each nested struct count from 0. The enclosing struct's last id is saved
    // here and restored by StructEnd, so every StructBegin must be paired with a StructEnd.
    last_.push_back(current_);
    current_ = 0;
  }
  void StructEnd() override {
    Byte(0);
    current_ = last_.back();
    last_.pop_back();
  }
  void ListBegin(TType elem, int32_t size) override {
    // Up to 14 elements share one byte with the element type, so a list of 3 i64 values gives
    // 0x36. From 15 elements on, the size nibble is all ones and a varint size follows.
    if (size < 15) {
      Byte(static_cast<uint8_t>(size << 4 | Code(elem)));
    } else {
      Byte(static_cast<uint8_t>(0xf0 | Code(elem)));
      Varint(static_cast<uint32_t>(size));
    }
  }
  // Zigzag mapping keeps small negative values short: 0 becomes 0, -1 becomes 1, 1 becomes 2 and
  // -2 becomes 3, and the result is then varint-encoded.
  void I32(int32_t v) override { Varint(static_cast<uint32_t>((v << 1) ^ (v >> 31))); }
  void I64(int64_t v) override { Varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }
  void Double(double v) override {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    // Compact doubles are the 8 IEEE bytes, least significant first, the reverse of BinaryWriter's
    // order.
    for (int i = 0; i < 8; ++i) {
      Byte(static_cast<uint8_t>(bits >> (8 * i)));
    }
  }
  void String(std::string_view v) override {
    Varint(v.size());
    out.append(v);
  }
  // Writes a message header: a fixed first byte, then version 1 in the low five bits with `type`
  // in the top three, the sequence id as a plain varint, and the method name.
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
  void Header(uint8_t code, int16_t id) {
    // A field id 1 to 15 above the previous one fits in the header's high nibble: after field 1,
    // an i64 field 3 writes 0x26. Larger, zero or backward steps write the type alone, then the id
    // as a zigzag varint; for example, id 20 after id 3 gives the type byte and then 0x28.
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
  // Seven bits go in each byte, lowest group first, with the high bit set on every byte but the
  // last: 300 gives AC 02.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      Byte(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    Byte(static_cast<uint8_t>(v));
  }
  // Id of the last field written in the innermost open struct; `last_` holds the ids for the
  // enclosing structs.
  int16_t current_ = 0;
  std::vector<int16_t> last_;
};

}  // namespace platform::trace
