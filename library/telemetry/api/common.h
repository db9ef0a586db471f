#ifndef VELKARA_LIBRARY_TELEMETRY_API_COMMON_H_
#define VELKARA_LIBRARY_TELEMETRY_API_COMMON_H_

// Attribute values and attribute lists shared by spans, span events, links, metric points and log
// records of the library's OpenTelemetry layer.
//
// The layer lives in `opentelemetry` and is reachable under the conventional name `opentelemetry`
// (a namespace alias), so instrumented code reads as OpenTelemetry code does:
//
// Example:
//   opentelemetry::common::AttributeList attributes = {{"graph_id", "g1"}, {"retries", 3}};
//   span->SetAttribute("output", std::vector<std::string>{"a", "b"});
//
// Thread-safety: values of these types are plain values; a const object may be shared.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/string_view.h"

namespace opentelemetry {

namespace common {

// One attribute value: a bool, a signed 64-bit integer, a double, a string or an array of strings.
// Every integer type converts to the 64-bit integer; C strings and string views are copied.
class AttributeValue {
 public:
  using Storage = std::variant<bool, int64_t, double, std::string, std::vector<std::string>>;

  AttributeValue() : value_(std::string()) {}
  AttributeValue(bool value) : value_(value) {}  // NOLINT: implicit by design.
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  AttributeValue(T value) : value_(static_cast<int64_t>(value)) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  AttributeValue(T value) : value_(static_cast<double>(value)) {}  // NOLINT
  AttributeValue(const char* value)
      : value_(std::string(value == nullptr ? "" : value)) {}             // NOLINT
  AttributeValue(std::string_view value) : value_(std::string(value)) {}  // NOLINT
#if !defined(ABSL_USES_STD_STRING_VIEW)
  // Abseil's own string view (for example `absl::Status::message()`).
  AttributeValue(absl::string_view value) : value_(std::string(value)) {}  // NOLINT
#endif
  AttributeValue(const std::string& value) : value_(value) {}                   // NOLINT
  AttributeValue(std::string&& value) : value_(std::move(value)) {}             // NOLINT
  AttributeValue(std::vector<std::string> value) : value_(std::move(value)) {}  // NOLINT
  AttributeValue(const std::vector<std::string_view>& value)                    // NOLINT
      : value_(std::vector<std::string>(value.begin(), value.end())) {}

  const Storage& value() const { return value_; }

  bool is_string() const { return std::holds_alternative<std::string>(value_); }
  // The string held; requires `is_string()`.
  const std::string& string_value() const { return std::get<std::string>(value_); }

  // A short readable form (strings bare, arrays as "[a, b]"), used by the console exporters.
  std::string ToString() const;

  friend bool operator==(const AttributeValue& a, const AttributeValue& b) {
    return a.value_ == b.value_;
  }

 private:
  Storage value_;
};

// An ordered list of attributes. Keys are unique: setting a key that is present replaces its value
// in place, so the list keeps the order in which keys were first set.
class AttributeList {
 public:
  using Entry = std::pair<std::string, AttributeValue>;

  AttributeList() = default;
  AttributeList(std::initializer_list<std::pair<std::string_view, AttributeValue>> entries) {
    entries_.reserve(entries.size());
    for (const auto& [key, value] : entries) Set(key, value);
  }
  // Any container of (key, value) pairs whose value converts to `AttributeValue`, for example
  // `std::map<std::string, std::string>`.
  template <typename Container,
            typename = decltype(std::declval<const Container&>().begin()->second),
            std::enable_if_t<!std::is_same_v<std::decay_t<Container>, AttributeList>, int> = 0>
  AttributeList(const Container& entries) {  // NOLINT: implicit by design.
    for (const auto& [key, value] : entries) Set(key, AttributeValue(value));
  }

  void Set(std::string_view key, AttributeValue value);
  // The value of `key`, or null when absent.
  const AttributeValue* Find(std::string_view key) const;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  friend bool operator==(const AttributeList& a, const AttributeList& b) {
    return a.entries_ == b.entries_;
  }

 private:
  std::vector<Entry> entries_;
};

}  // namespace common

namespace context {

// The ambient context argument of metric recordings. This layer carries no baggage and no
// propagation, so a context is empty; it exists so that recording calls keep their usual shape.
class Context {};

}  // namespace context

}  // namespace opentelemetry

#endif  // VELKARA_LIBRARY_TELEMETRY_API_COMMON_H_
