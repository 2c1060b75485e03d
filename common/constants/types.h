#pragma once

#include <cstdint>
#include <string>

namespace constants {

// The kind of store a user's account comes from. Carried by user records of
// the platform; this service only passes the type along.
using DsCode = int64_t;

inline constexpr DsCode kDsLocal = 0;
inline constexpr DsCode kDsLdap = 1;

// "local", "ldap", or "未知[%d]" for a code without a name.
std::string DsCodeString(DsCode code);

}  // namespace constants
