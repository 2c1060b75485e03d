/*
 * Decodes the columns of a prepared statement's binary row into text cells. Text-like types are
 * viewed in place after their length prefix. Other types are converted by the client library's
 * per-type fetch function into a per-column buffer that grows on demand. Bind sets up the
 * per-column state for each result, and ReadColumn is then called once per column, in order.
 * ReadColumn leaves each cell pointing into either the received row or that column's buffer.
 */
#include "platform/sql/rowdecoder.h"

#include <mysql.h>

#include <cstdint>

namespace platform::sql {
namespace {

// Types whose values travel as length-prefixed text, the same bytes a text
// binding would receive.
bool TravelsAsText(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_JSON:
      return true;
    default:
      return false;
  }
}

// The length prefix of a value in a binary row: one byte below 251, else a
// marker byte followed by 2, 3 or 8 bytes, least significant first.
uint64_t ReadLength(unsigned char*& p) {
  // A first byte of 5 is the length itself; 252 followed by 0x2C 0x01 gives 300.
  const unsigned char first = *p++;
  int bytes = 0;
  switch (first) {
    case 252:
      bytes = 2;
      break;
    case 253:
      bytes = 3;
      break;
    case 254:
      bytes = 8;
      break;
    default:
      return first;
  }
  uint64_t n = 0;
  for (int i = 0; i < bytes; ++i) {
    n |= uint64_t{p[i]} << (8 * i);
  }
  p += bytes;
  return n;
}

}  // namespace

void RowDecoder::Bind(const MYSQL_FIELD* fields, unsigned n, size_t initial_buffer) {
  fields_ = fields;
  names_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    names_[i].assign(f.name, f.name_length);
  }
  cells_.assign(n, Cell{});
  as_text_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    const enum_field_types type = fields[i].type;
    // A type that has no library conversion function is also read as length-prefixed text.
    as_text_[i] = TravelsAsText(type) || mysql_ps_fetch_functions[type].func == nullptr;
  }
  buffers_.resize(n);
  for (auto& buf : buffers_) {
    // Only new, empty buffers get the initial size; buffers grown for an earlier result keep their
    // size across Bind.
    if (buf.empty()) {
      buf.resize(initial_buffer);
    }
  }
}

void RowDecoder::ReadColumn(void* self, unsigned column, unsigned char** row) {
  RowDecoder& s = *static_cast<RowDecoder*>(self);
  Cell& cell = s.cells_[column];
  if (row == nullptr) {
    // A NULL takes no bytes in the row, so there is nothing to advance.
    cell = {{}, true};
    return;
  }
  if (s.as_text_[column]) {
    unsigned char* p = *row;
    const uint64_t n = ReadLength(p);
    // The cell views the row's own bytes and is only good while the library keeps that row.
    cell = {{reinterpret_cast<const char*>(p), n}, false};
    *row = p + n;
    return;
  }
  const MYSQL_FIELD& field = s.fields_[column];
  const auto convert = mysql_ps_fetch_functions[field.type].func;
  std::vector<char>& buf = s.buffers_[column];
  // p is reset from *row on each pass, so a value too long for the buffer is converted again from
  // its start. For example, a 4-byte buffer and 1234567890123 report length 13; the buffer grows
  // to 14 and the second pass fits.
  for (;;) {
    unsigned char* p = *row;
    unsigned long length = 0;
    my_bool null = 0;
    my_bool truncated = 0;
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = buf.data();
    b.buffer_length = buf.size();
    b.length = &length;
    b.is_null = &null;
    b.error = &truncated;
    convert(&b, &field, &p);
    if (length <= buf.size()) {
      cell = {{buf.data(), length}, false};
      *row = p;
      return;
    }
    buf.resize(length + 1);
  }
}

}  // namespace platform::sql
