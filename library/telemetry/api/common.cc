/*
 * Renders attribute values as short text and keeps attribute lists as vectors that are searched
 * linearly by key.
 */
#include "library/telemetry/api/common.h"

#include <sstream>

namespace opentelemetry::common {

std::string AttributeValue::ToString() const {
  struct Visitor {
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    // Default stream formatting keeps six significant digits, so 0.1234567 prints as 0.123457.
    std::string operator()(double v) const {
      std::ostringstream out;
      out << v;
      return out.str();
    }
    std::string operator()(const std::string& v) const { return v; }
    // Items are joined unquoted with ", ": {"a", "b"} gives "[a, b]", and an empty array gives
    // "[]".
    std::string operator()(const std::vector<std::string>& v) const {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        out += v[i];
      }
      return out + "]";
    }
  };
  return std::visit(Visitor(), value_);
}

// Replacing in place keeps the first-set order, so setting a=1, b=2, a=3 leaves [a=3, b=2].
void AttributeList::Set(std::string_view key, AttributeValue value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

// The pointer points into `entries_`, so a later `Set` that appends may invalidate it.
const AttributeValue* AttributeList::Find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

}  // namespace opentelemetry::common
