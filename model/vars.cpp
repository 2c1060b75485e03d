/*
 * Gives the model layer the SQL facility's not-found error value.
 */
#include "model/vars.h"

#include "platform/sql/errors.h"

namespace model {

platform::Error ErrNotFound() {
  return platform::sql::ErrNotFound();
}

}  // namespace model
