/*
 * Implements header lookup by case-insensitive name, and the teardown and inline storage of
 * per-stage states.
 */
#include "platform/http/exchange.h"

#include "platform/core/text.h"

namespace platform::http {

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Headers::GetOr(std::string_view name, std::string_view fallback) const {
  auto v = Get(name);
  return std::string(v ? *v : fallback);
}

// Drops every earlier value of the name, whatever its case, then appends; Add keeps duplicates.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

StageStates::~StageStates() {
  // Latest first: a state may refer to one made before it.
  while (last_ != nullptr) {
    Node* node = std::exchange(last_, last_->prev);
    if (node->on_heap) {
      delete node;
    } else {
      node->~Node();
    }
  }
}

void* StageStates::Reserve(size_t size, size_t align) {
  // Rounds used_ up to a multiple of align: used_ 5 and align 4 give 8. Returns null, leaving
  // used_ unchanged, when the alignment is over max_align_t or the block would not fit the inline
  // buffer.
  size_t at = (used_ + align - 1) / align * align;
  if (align > alignof(std::max_align_t) || at + size > sizeof inline_) return nullptr;
  used_ = at + size;
  return inline_ + at;
}

}  // namespace platform::http
