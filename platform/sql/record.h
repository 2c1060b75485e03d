#pragma once

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/sql/args.h"

namespace platform::sql {

// One column of the row being read, seen in the reader's buffers.
struct Cell {
  std::string_view text;
  bool null = false;
};

// Where the rows of a query go. Result columns are matched to the field
// columns by name; every value arrives as text.
class Destination {
 public:
  virtual ~Destination() = default;
  // Column names of the fields, in field order.
  virtual const std::vector<std::string>& Columns() const = 0;
  // Starts a fresh record.
  virtual void Begin() = 0;
  // Sets field `index`; false when that field cannot hold NULL.
  virtual bool Set(size_t index, std::string_view text, bool null) = 0;
  // Sets field i from cells[i], for a result whose columns are the fields
  // in their order. Returns the index of the first cell that could not be
  // set (fields after it are left alone), or cells.size().
  virtual size_t SetRow(std::span<const Cell> cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (!Set(i, cells[i].text, cells[i].null)) {
        return i;
      }
    }
    return cells.size();
  }
  // The record is complete.
  virtual void Commit() = 0;
  // The record begun last is dropped: one of its fields could not be set.
  virtual void Discard() = 0;
};

// The columns of a record type and how each is stored: a text member (never
// NULL) or a NullableText member. A record of std::string_view texts sees
// them in the reader's buffers: it is good only until the next row is read.
template <class T>
class Record {
 public:
  template <auto Member>
  Record& Field(std::string column) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*Member)>;
    constexpr bool kText = std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>;
    static_assert(kText || NullableText<M>, "fields are texts or nullable texts");
    columns_.push_back(std::move(column));
    if constexpr (kText) {
      setters_.push_back([](T& rec, std::string_view text, bool null) {
        if (null) {
          return false;
        }
        rec.*Member = text;
        return true;
      });
    } else {
      setters_.push_back([](T& rec, std::string_view text, bool null) {
        auto& n = rec.*Member;
        n.String = null ? std::string_view{} : text;
        n.Valid = !null;
        return true;
      });
    }
    return *this;
  }

  const std::vector<std::string>& Columns() const { return columns_; }
  bool Set(T& rec, size_t index, std::string_view text, bool null) const { return setters_[index](rec, text, null); }
  // Destination::SetRow for one record.
  size_t SetRow(T& rec, std::span<const Cell> cells) const {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (!setters_[i](rec, cells[i].text, cells[i].null)) {
        return i;
      }
    }
    return cells.size();
  }

 private:
  std::vector<std::string> columns_;
  std::vector<bool (*)(T&, std::string_view, bool)> setters_;
};

// Fills one record; `out` is only written when a whole row was read.
template <class T>
class RowInto : public Destination {
 public:
  RowInto(const Record<T>& type, T& out) : type_(type), out_(out) {}
  const std::vector<std::string>& Columns() const override { return type_.Columns(); }
  void Begin() override { cur_ = T{}; }
  bool Set(size_t index, std::string_view text, bool null) override { return type_.Set(cur_, index, text, null); }
  size_t SetRow(std::span<const Cell> cells) override { return type_.SetRow(cur_, cells); }
  void Commit() override { out_ = std::move(cur_); }
  void Discard() override {}

 private:
  const Record<T>& type_;
  T& out_;
  T cur_{};
};

// Appends one record per row, in result order. Each record is filled in
// place at the end of `out`, so a row costs no extra copy of its texts.
template <class T>
class RowsInto : public Destination {
 public:
  RowsInto(const Record<T>& type, std::vector<T>& out) : type_(type), out_(out) {}
  const std::vector<std::string>& Columns() const override { return type_.Columns(); }
  void Begin() override { out_.emplace_back(); }
  bool Set(size_t index, std::string_view text, bool null) override {
    return type_.Set(out_.back(), index, text, null);
  }
  size_t SetRow(std::span<const Cell> cells) override { return type_.SetRow(out_.back(), cells); }
  void Commit() override {}
  void Discard() override { out_.pop_back(); }

 private:
  const Record<T>& type_;
  std::vector<T>& out_;
};

}  // namespace platform::sql
