#ifndef VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_VALUES_H_
#define VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_VALUES_H_

// Python-compatible operations on template values, shared by the filters and the guarded operators
// of the Jinja compiler, and the limits that bound a render. Errors are thrown as
// `std::runtime_error`: the engine turns them into the render's error text.
//
// Thread-safety: free functions without shared state; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/common/json_nesting.h"
#include "library/common/text/prompts/internal/render_limits.h"
#include "library/common/text/prompts/internal/value.h"

namespace velkara::library::template_internal {

// Limits of one render. Prompts are kilobytes; these leave room for large ones while keeping a
// hostile template from exhausting memory, the stack or the caller's time.
inline constexpr size_t kMaxStringBytes = 8 << 20;  // any string value a template builds
inline constexpr size_t kMaxOutputBytes = 8 << 20;  // any rendered text, the output included
inline constexpr size_t kMaxListItems = 1 << 18;    // any list a template builds
inline constexpr int64_t kMaxRangeItems = 100000;   // one `range(...)`
inline constexpr int kMaxVariableDepth = kMaxJsonNestingDepth;  // the variables' JSON values
inline constexpr size_t kMaxFormatWidth = 10000;    // width or precision in `format`
inline constexpr int kMaxValueDepth = 256;          // nesting of values a template builds

// Python's name of the type of `value` ("int", "str", "NoneType", "Undefined", ...).
std::string TypeName(const Value& value);

// Number of characters (code points) of UTF-8 text `s`, counted without decoding.
size_t CodePointCount(std::string_view s);
// Appends the UTF-8 encoding of code point `cp` (at most 0x10FFFF) to `out`.
void AppendUtf8(std::string& out, uint32_t cp);
// Byte offset of each character of UTF-8 text `s`, then `s.size()`.
std::vector<size_t> CodePointOffsets(std::string_view s);

// Throws unless `value` and everything it holds is nested at most `kMaxValueDepth` levels deep and
// none of it holds `container` (a list or mapping that `value` is about to be stored in), so that
// no value a template builds can hold itself or be too deep to print, compare or free. Walks with
// an explicit stack: costs time proportional to the containers within the depth limit.
void CheckStorable(const Value& value, const Value* container);

// Python's `==` on template values, bounded in depth.
bool Equal(const Value& a, const Value& b);

// Throws unless a string of `size` bytes may be built.
void CheckStringSize(size_t size);
// Throws unless a list of `size` items may be built.
void CheckListSize(size_t size);

// `str(value)` as Python writes it: strings unchanged, "True"/"False", "None", floats in their
// shortest round-trip form, lists, tuples and dicts in their repr form; an undefined value is
// empty.
std::string PyStr(const Value& value);
// The string `text` with the characters of `chars` stripped from its start (`left`) and its end
// (`right`), as Python's `str.strip` family: `text` itself when there is nothing to strip.
Value StripString(const Value& text, std::string_view chars, bool left, bool right);

// `repr(value)`: as `PyStr`, but strings quoted as Python quotes them.
std::string PyRepr(const Value& value);

// Python's `item in container`: a substring of a string, an item of a list or tuple, a key of a
// dict. Throws for containers Python cannot search.
bool Contains(const Value& container, const Value& item);

// Python's ordering of two values (`<` on numbers, strings, lists): negative, zero or positive.
// Throws for values that Python does not order.
int Compare(const Value& a, const Value& b);

// Python Jinja2's `tojson`: keys sorted, ASCII only, HTML-sensitive characters escaped; `indent`
// below zero means a single line.
std::string HtmlSafeJson(const Value& value, int indent);

// Binds a filter's arguments to its parameter names as Python would: positional first, then
// keywords. Unknown keywords, duplicates and surplus positionals throw. A missing argument is
// empty.
std::vector<std::optional<Value>> BindArguments(std::string_view function_name,
                                                std::initializer_list<std::string_view> names,
                                                const CallArguments& args);

// Python `int` value of a number or boolean argument; throws for anything else.
int64_t ToInteger(const Value& value, std::string_view what);
// Python `float` value of a number or boolean; throws for anything else.
double ToDouble(const Value& value, std::string_view what);
// Python truthiness; undefined is false.
bool Truthy(const Value& value);

// True for integers and booleans (Python's `int` family).
bool IsIntegral(const Value& value);

// Looks up a dotted attribute path ("a.b", "items.0") in `value` as Jinja2's attribute getters do;
// missing parts give the empty value.
Value GetAttributePath(const Value& value, const std::string& path);

// The items Python iterates over for `value`: list or tuple elements, dict keys or string
// characters; none for undefined.
std::vector<Value> Items(const Value& value, std::string_view what);

}  // namespace velkara::library::template_internal

#endif  // VELKARA_LIBRARY_COMMON_TEXT_PROMPTS_INTERNAL_TEMPLATE_VALUES_H_
