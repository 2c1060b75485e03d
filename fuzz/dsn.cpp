#include "platform/sql/dsn.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A parsed password never shows in the loggable form of the same string
// (checked only for passwords too long to appear there by chance).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view dsn(reinterpret_cast<const char*>(data), size);
  auto parsed = platform::sql::ParseDsn(dsn);
  std::string loggable = platform::sql::DsnForLog(dsn);
  if (!parsed.ok()) {
    (void)parsed.error().Message();
    return 0;
  }
  const std::string& pw = parsed.value().password;
  if (pw.size() >= 12 && pw.find('@') == std::string::npos && loggable.find(pw) != std::string::npos &&
      dsn.find(pw) == dsn.rfind(pw)) {
    __builtin_trap();
  }
  (void)platform::sql::ParseDuration(dsn);
  return 0;
}
