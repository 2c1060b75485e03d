/*
 * Feeds arbitrary text to the configuration loader under one of four paths picked by the first
 * byte modulo four; a failed load only has to yield a message.
 */
#include "cmd/action/api/internal/config/config.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Input: one selector byte for the syntax, then the file text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  constexpr std::string_view kPaths[] = {"etc/action.yaml", "etc/action.toml", "etc/action.json", "etc/action.yml"};
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto loaded = config::LoadText(text, kPaths[data[0] % std::size(kPaths)]);
  if (!loaded.ok()) {
    (void)loaded.error().Message();
  }
  return 0;
}
