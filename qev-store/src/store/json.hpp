#pragma once
// The store's strict JSON layer: nlohmann's SAX parser under our own reading rules
// (no BOM, kinds of numbers kept, bounded nesting, repeated keys visible), plus the
// pretty and compact writers and the value equality the peer-address store needs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qev::json {

// The generic JSON value: objects keep insertion order.
using Value = nlohmann::ordered_json;

// Nesting limit of every store document, its own top-level container counting as 1.
inline constexpr std::size_t kMaxDepth = 127;

// One parsed value with its number kind kept. Containers nested deeper than kMaxDepth are
// not built: they appear as a single `Deep` node, refused wherever a value is retained.
struct Node {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object, Deep };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
  std::string text;  // string content
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;  // every occurrence, in text order

  // Declared so that clang does not ask whether Node is default-constructible while the
  // pair<string, Node> above is still incomplete (it refuses std::optional<Node> otherwise).
  Node() = default;

  bool is(Kind k) const { return kind == k; }
};

// Strict reading: RFC 8259 over UTF-8, only the four JSON white-space characters, no BOM,
// nothing after the document. None when the text is refused.
// With limit_ignored false, containers nested too deep are kept as `Deep` nodes so that a
// reader may still skip them as values of keys it ignores; with true they refuse at once.
[[nodiscard]] std::optional<Node> parse(std::string_view text, bool limit_ignored = true);

// Thrown by the decoding helpers below; each document reader catches it at its boundary
// and turns it into "refused" (never escapes this library's readers).
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const std::string& what);

// Field access for records in their object or array form.
enum class Repeats {
  Listed,  // a listed key given twice refuses; unlisted keys may repeat
  Any,     // any key given twice refuses
};

struct RecordShape {
  std::string_view name;                       // for refusal texts
  std::span<const std::string_view> fields;    // in field order
  std::size_t min_array;                       // array form: at least this many values
  Repeats repeats = Repeats::Listed;
};

// One pointer per field (null when missing). Refuses anything but an object or an array,
// an array with fewer than min_array or more than fields.size() values, and repeated keys.
[[nodiscard]] std::vector<const Node*> record(const Node& node, const RecordShape& shape);

// Typed reads; each refuses a wrong kind (null included).
[[nodiscard]] const std::string& need_string(const Node* node, std::string_view field);
[[nodiscard]] std::uint64_t need_u64(const Node* node, std::string_view field);
[[nodiscard]] bool need_bool(const Node* node, std::string_view field);
// Missing or null gives none; anything else must be a string.
[[nodiscard]] std::optional<std::string> opt_string(const Node* node, std::string_view field);
[[nodiscard]] std::optional<std::uint64_t> opt_u64(const Node* node, std::string_view field);
// Must be an array (null refused).
[[nodiscard]] const std::vector<Node>& need_array(const Node* node, std::string_view field);
// Must be an object (null refused); the members, repeats included, in text order.
[[nodiscard]] const std::vector<std::pair<std::string, Node>>& need_object(const Node* node,
                                                                          std::string_view field);

// A whole store document: parses `text`, splits the top-level record by `shape` and hands
// its fields to `fill`, which builds the store. None when the text is refused or `fill`
// refuses.
template <class Fill>
[[nodiscard]] auto read_document(std::string_view text, const RecordShape& shape, Fill&& fill,
                                 bool limit_ignored = true)
    -> std::optional<std::invoke_result_t<Fill&, std::vector<const Node*>>> {
  auto root = parse(text, limit_ignored);
  if (!root) return std::nullopt;
  try {
    return fill(record(*root, shape));
  } catch (const Refused&) {
    return std::nullopt;
  }
}

// A retained generic value: a repeated key keeps its first position and its last value.
// Refuses a nesting deeper than kMaxDepth.
[[nodiscard]] Value to_value(const Node& node);

// Writers: pretty (two-space indent, no final line feed) and compact. Non-ASCII text is
// written as UTF-8; a string that is not valid UTF-8 fails with the JSON library's text.
[[nodiscard]] std::expected<std::string, std::string> pretty(const Value& value);
[[nodiscard]] std::expected<std::string, std::string> compact(const Value& value);

// JSON value equality: objects regardless of member order; integers equal integers of the
// same value; a number with a fraction or exponent never equals an integer.
[[nodiscard]] bool equal(const Value& a, const Value& b);

}  // namespace qev::json
