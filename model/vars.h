#pragma once

#include "platform/core/error.h"

namespace model {

// "sql: no rows in result set"; the same value as the SQL facility's.
platform::Error ErrNotFound();

}  // namespace model
