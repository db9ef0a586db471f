#include "library/common/text/prompts/internal/template_values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "absl/strings/str_cat.h"

namespace velkara::library::template_internal {
namespace {

std::string TypeName(const minja::Value& v) {
  if (v.is_null()) return "Undefined";
  if (IsNone(v)) return "NoneType";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "float";
  if (v.is_string()) return "str";
  if (v.is_array()) return "list";
  if (v.is_callable()) return "function";
  return "dict";
}

std::string FloatRepr(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // The shortest text that reads back as `d`, as Python's repr; Python writes it positionally
  // from 1e-4 up to below 1e16, in scientific form outside.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), d, std::chars_format::scientific);
  std::string sci(buffer, end);
  const size_t e = sci.find('e');
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  const bool negative = digits[0] == '-';
  if (negative) digits.erase(0, 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out = negative ? "-" : "";
  if (exponent >= 16 || exponent < -4) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof(exp), "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
  }
  if (exponent < 0) return out + "0." + std::string(-exponent - 1, '0') + digits;
  if (static_cast<int>(digits.size()) <= exponent + 1) {
    return out + digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
  }
  return out + digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
}

// Python's repr of a string: single quotes unless the text holds one and no double quote.
void AppendStringRepr(const std::string& s, std::string& out) {
  const char quote =
      s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
  out += quote;
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c == quote) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof(hex), "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
}

const void* ContainerIdentity(const minja::Value& v) {
  if (v.is_array()) return v.array_.get();
  if (v.is_object() && !v.is_callable()) return v.object_.get();
  return nullptr;
}

// Python's repr, as `str()` writes list and dict items. A container met again inside itself is
// written "[...]" or "{...}", as Python does; `open` holds the containers being written.
void AppendRepr(const minja::Value& v, std::string& out, std::vector<const void*>& open) {
  if (v.is_string()) {
    AppendStringRepr(v.primitive_.get_ref<const std::string&>(), out);
    return;
  }
  const void* identity = ContainerIdentity(v);
  if (identity == nullptr) {
    out += v.is_null() ? "Undefined" : PyStr(v);
    return;
  }
  if (std::find(open.begin(), open.end(), identity) != open.end()) {
    out += v.is_array() ? "[...]" : "{...}";
    return;
  }
  if (static_cast<int>(open.size()) >= kMaxValueDepth)
    throw std::runtime_error("Value is nested too deeply to print.");
  open.push_back(identity);
  if (v.is_array()) {
    out += '[';
    for (size_t i = 0; i < v.array_->size(); ++i) {
      if (i > 0) out += ", ";
      AppendRepr((*v.array_)[i], out, open);
      CheckStringSize(out.size());
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : *v.object_) {
      if (!first) out += ", ";
      first = false;
      AppendRepr(minja::Value(key), out, open);
      out += ": ";
      AppendRepr(item, out, open);
      CheckStringSize(out.size());
    }
    out += '}';
  }
  open.pop_back();
}

bool EqualAt(const minja::Value& a, const minja::Value& b, int depth) {
  if (depth > kMaxValueDepth) throw std::runtime_error("Values are nested too deeply to compare.");
  if (IsNone(a) || IsNone(b)) return IsNone(a) && IsNone(b);
  if (a.is_callable() || b.is_callable()) return a.callable_ == b.callable_;
  if ((a.is_number() || a.is_boolean()) && (b.is_number() || b.is_boolean()))
    return Compare(a, b) == 0;
  if (a.is_array() != b.is_array() || a.is_object() != b.is_object()) return false;
  if (a.is_array()) {
    if (a.array_ == b.array_) return true;
    if (a.array_->size() != b.array_->size()) return false;
    for (size_t i = 0; i < a.array_->size(); ++i) {
      if (!EqualAt((*a.array_)[i], (*b.array_)[i], depth + 1)) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.object_ == b.object_) return true;
    if (a.object_->size() != b.object_->size()) return false;
    for (const auto& [key, item] : *a.object_) {
      auto it = b.object_->find(key);
      if (it == b.object_->end() || !EqualAt(item, it->second, depth + 1)) return false;
    }
    return true;
  }
  return a.primitive_ == b.primitive_;
}

void AppendJsonString(const std::string& s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto append_u = [&out](uint32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        // HTML-sensitive characters, escaped as Jinja2's `tojson` does.
        case '<':
        case '>':
        case '&':
        case '\'':
          append_u(c);
          break;
        default:
          if (c < 0x20) {
            append_u(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    // Decode one UTF-8 sequence; invalid bytes are written as U+FFFD.
    int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    uint32_t cp = 0xFFFD;
    if (len > 0 && i + len <= s.size()) {
      uint32_t v = c & (0x7F >> len);
      bool ok = true;
      for (int k = 1; k < len; ++k) {
        unsigned char cc = s[i + k];
        if ((cc & 0xC0) != 0x80) ok = false;
        v = (v << 6) | (cc & 0x3F);
      }
      if (ok) cp = v;
      i += ok ? len : 1;
    } else {
      ++i;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u(0xD800 + (cp >> 10));
      append_u(0xDC00 + (cp & 0x3FF));
    } else {
      append_u(cp);
    }
  }
  out += '"';
}

void AppendJson(const minja::Value& v, int indent, int level, std::string& out) {
  if (level > kMaxVariableDepth * 2)
    throw std::runtime_error("Value is nested too deeply for tojson.");
  auto newline = [&](int lvl) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent) * lvl, ' ');
  };
  const char* item_sep = indent < 0 ? ", " : ",";
  if (v.is_null() || IsNone(v)) {
    out += "null";
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_number_integer()) {
    out += std::to_string(v.get<int64_t>());
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    out += std::isnan(d)   ? "NaN"
           : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity")
                           : FloatRepr(d);
  } else if (v.is_string()) {
    AppendJsonString(v.get<std::string>(), out);
  } else if (v.is_array()) {
    out += '[';
    if (v.size() > 0) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += item_sep;
        newline(level + 1);
        AppendJson(v.at(i), indent, level + 1, out);
      }
      newline(level);
    }
    out += ']';
  } else if (v.is_callable()) {
    throw std::runtime_error("Object of type function is not JSON serializable");
  } else {
    std::vector<minja::Value> keys = minja::Value(v).keys();
    std::vector<std::pair<std::string, minja::Value>> members;
    members.reserve(keys.size());
    for (const auto& key : keys) members.emplace_back(PyStr(key), v.at(key));
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    if (!members.empty()) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += item_sep;
        newline(level + 1);
        AppendJsonString(members[i].first, out);
        out += ": ";
        AppendJson(members[i].second, indent, level + 1, out);
      }
      newline(level);
    }
    out += '}';
  }
  if (out.size() > kMaxStringBytes) CheckStringSize(out.size());
}

}  // namespace

void CheckStringSize(size_t size) {
  if (size > kMaxStringBytes) {
    throw std::runtime_error(
        absl::StrCat("String too long: a template may build at most ", kMaxStringBytes, " bytes."));
  }
}

void CheckListSize(size_t size) {
  if (size > kMaxListItems) {
    throw std::runtime_error(
        absl::StrCat("List too long: a template may build at most ", kMaxListItems, " items."));
  }
}

bool Truthy(const minja::Value& value) {
  if (IsNone(value)) return false;
  if (value.is_object() && !value.is_callable()) return value.size() > 0;
  return value.to_bool();
}

bool IsIntegral(const minja::Value& value) {
  return value.is_number_integer() || value.is_boolean();
}

int64_t ToInteger(const minja::Value& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<int64_t>();
  throw std::runtime_error(absl::StrCat("'", TypeName(value),
                                        "' object cannot be interpreted as an integer (",
                                        std::string(what), ")"));
}

double ToDouble(const minja::Value& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  throw std::runtime_error(
      absl::StrCat("must be real number, not ", TypeName(value), " (", std::string(what), ")"));
}

const minja::Value& NoneValue() {
  static const minja::Value* none = new minja::Value(std::make_shared<minja::Value::CallableType>(
      [](const std::shared_ptr<minja::Context>&, minja::ArgumentsValue&) -> minja::Value {
        throw std::runtime_error("'NoneType' object is not callable");
      }));
  return *none;
}

bool IsNone(const minja::Value& value) {
  return value.callable_ != nullptr && value.callable_ == NoneValue().callable_;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  for (char c : s) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::vector<size_t> CodePointOffsets(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  }
  out.push_back(s.size());
  return out;
}

void CheckStorable(const minja::Value& value, const minja::Value* container) {
  const void* target = container != nullptr ? ContainerIdentity(*container) : nullptr;
  std::vector<std::pair<const minja::Value*, int>> stack = {{&value, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    const void* identity = ContainerIdentity(*v);
    if (identity == nullptr) continue;
    if (identity == target)
      throw std::runtime_error("A list or mapping cannot be stored inside itself.");
    if (depth + 1 > kMaxValueDepth) {
      throw std::runtime_error(absl::StrCat("Template values cannot be nested more than ",
                                            kMaxValueDepth, " levels deep."));
    }
    if (v->is_array()) {
      for (const auto& item : *v->array_) stack.emplace_back(&item, depth + 1);
    } else {
      for (const auto& member : *v->object_) stack.emplace_back(&member.second, depth + 1);
    }
  }
}

bool Equal(const minja::Value& a, const minja::Value& b) { return EqualAt(a, b, 0); }

std::string PyStr(const minja::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return FloatRepr(value.get<double>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "";
  if (IsNone(value)) return "None";
  if (value.is_callable()) return "<function>";
  std::string out;
  std::vector<const void*> open;
  AppendRepr(value, out, open);
  return out;
}

int Compare(const minja::Value& a, const minja::Value& b) {
  if ((a.is_number() || a.is_boolean()) && (b.is_number() || b.is_boolean())) {
    if (IsIntegral(a) && IsIntegral(b)) {
      int64_t x = ToInteger(a, "comparison"), y = ToInteger(b, "comparison");
      return x < y ? -1 : x > y ? 1 : 0;
    }
    double x = ToDouble(a, "comparison"), y = ToDouble(b, "comparison");
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    int c = a.get<std::string>().compare(b.get<std::string>());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_array() && b.is_array()) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (int c = Compare(a.at(i), b.at(i)); c != 0) return c;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
  throw std::runtime_error(absl::StrCat("'<' not supported between instances of '", TypeName(a),
                                        "' and '", TypeName(b), "'"));
}

std::string HtmlSafeJson(const minja::Value& value, int indent) {
  std::string out;
  AppendJson(value, indent, 0, out);
  return out;
}

std::vector<std::optional<minja::Value>> BindArguments(
    std::string_view function_name, std::initializer_list<std::string_view> names,
    const minja::ArgumentsValue& args) {
  std::vector<std::optional<minja::Value>> bound(names.size());
  if (args.args.size() > names.size()) {
    throw std::runtime_error(absl::StrCat(std::string(function_name), "() takes at most ",
                                          names.size(), " arguments (", args.args.size(),
                                          " given)"));
  }
  for (size_t i = 0; i < args.args.size(); ++i) bound[i] = args.args[i];
  for (const auto& [name, value] : args.kwargs) {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) {
      throw std::runtime_error(absl::StrCat(std::string(function_name),
                                            "() got an unexpected keyword argument '", name, "'"));
    }
    auto& slot = bound[it - names.begin()];
    if (slot.has_value()) {
      throw std::runtime_error(absl::StrCat(std::string(function_name),
                                            "() got multiple values for argument '", name, "'"));
    }
    slot = value;
  }
  return bound;
}

minja::Value GetAttributePath(const minja::Value& value, const std::string& path) {
  minja::Value current = value;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string part =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (current.is_array()) {
      char* end = nullptr;
      long long index = std::strtoll(part.c_str(), &end, 10);
      if (part.empty() || *end != '\0' || index < 0 ||
          static_cast<size_t>(index) >= current.size()) {
        return minja::Value();
      }
      current = current.at(static_cast<size_t>(index));
    } else if (current.is_object()) {
      minja::Value key(part);
      if (!current.contains(key)) return minja::Value();
      current = current.at(key);
    } else {
      return minja::Value();
    }
    if (dot == std::string::npos) return current;
    start = dot + 1;
  }
}

std::vector<minja::Value> Items(const minja::Value& value, std::string_view what) {
  std::vector<minja::Value> items;
  if (value.is_null()) return items;  // Undefined iterates as empty.
  if (value.is_array()) {
    items.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) items.push_back(value.at(i));
  } else if (value.is_object() && !value.is_callable()) {
    for (auto& key : minja::Value(value).keys()) items.push_back(key);
  } else if (value.is_string()) {
    // One item per UTF-8 character, as Python iterates a str.
    const std::string s = value.get<std::string>();
    for (size_t i = 0; i < s.size();) {
      size_t len = 1;
      while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
      items.emplace_back(s.substr(i, len));
      i += len;
    }
  } else {
    throw std::runtime_error(
        absl::StrCat("'", TypeName(value), "' object is not iterable (", std::string(what), ")"));
  }
  return items;
}

}  // namespace velkara::library::template_internal
