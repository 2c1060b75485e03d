/*
 * Builds Rule values: the free functions set the presence and its data, while Options and In
 * return changed copies, so a chain such as Default("x").Options(...) never alters the rule it
 * starts from.
 */
#include "platform/config/schema.h"

namespace platform::config {

Rule Rule::Options(std::vector<std::string> allowed) const {
  Rule r = *this;
  r.options = std::move(allowed);
  return r;
}

Rule Rule::In(Range bounds) const {
  Rule r = *this;
  r.range = bounds;
  return r;
}

// A default-constructed Rule already has Presence::kRequired.
Rule Required() {
  return Rule{};
}

Rule Default(std::string text) {
  Rule r;
  r.presence = Presence::kDefault;
  r.default_text = std::move(text);
  return r;
}

Rule Optional() {
  Rule r;
  r.presence = Presence::kOptional;
  return r;
}

Rule OptionalWith(std::string partner) {
  Rule r = Optional();
  r.paired_with = std::move(partner);
  return r;
}

Rule Inherited(std::string top_level_key) {
  Rule r = Optional();
  r.inherit_from = std::move(top_level_key);
  return r;
}

}  // namespace platform::config
