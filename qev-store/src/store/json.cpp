/*
 * Parses JSON text into a Node tree, picks typed fields out of it, and turns Values back into
 * text. parse feeds nlohmann's SAX events to Builder, which fills nodes in place through a stack
 * of open containers. Containers past kMaxDepth become Deep, or fail the parse when limits are not
 * ignored. record and the need_/opt_ helpers map a node onto a RecordShape, throwing Refused on a
 * missing, duplicate or mistyped field. to_value converts back to a Value and refuses Deep nodes,
 * and equal compares Values with integers taken by their mathematical value.
 */
#include "store/json.hpp"

#include <algorithm>
#include <set>

namespace qev::json {

namespace {

// Builds a Node tree from nlohmann's SAX events. The parser itself is iterative, so deep
// input costs no stack; our tree stops at kMaxDepth.
class Builder {
 public:
  // With limit_ignored true, a container past kMaxDepth fails the whole parse instead of becoming
  // a Deep node.
  explicit Builder(bool limit_ignored) : limit_ignored_(limit_ignored) {}

  Node root;

  bool null() { return scalar([](Node& n) { n.kind = Node::Kind::Null; }); }
  bool boolean(bool v) {
    return scalar([v](Node& n) {
      n.kind = Node::Kind::Bool;
      n.boolean = v;
    });
  }
  // nlohmann reports only numbers with a leading minus sign here ("-0" included).
  bool number_integer(std::int64_t v) {
    return scalar([v](Node& n) {
      n.kind = Node::Kind::Negative;
      n.negative_value = v;
    });
  }
  bool number_unsigned(std::uint64_t v) {
    return scalar([v](Node& n) {
      n.kind = Node::Kind::Unsigned;
      n.unsigned_value = v;
    });
  }
  // Fractions, exponents and integers beyond 64 bits all arrive here.
  bool number_float(double v, const std::string&) {
    return scalar([v](Node& n) {
      n.kind = Node::Kind::Float;
      n.float_value = v;
    });
  }
  bool string(std::string& v) {
    return scalar([&v](Node& n) {
      n.kind = Node::Kind::String;
      n.text = std::move(v);
    });
  }
  // JSON text never produces binary values; returning false ends the parse if one arrives.
  bool binary(std::vector<std::uint8_t>&) { return false; }

  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The key is stored at once with an empty Node; the value event that follows fills
  // members.back() through slot(). Keys inside a Deep node are dropped.
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    stack_.back()->members.emplace_back(std::move(k), Node{});
    return true;
  }

  // Returning false makes sax_parse report failure, so parse gives nullopt rather than letting an
  // exception escape.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Gives where the next value goes: the root at top level, a new last element of an open array,
  // or the value of the key just added to an open object.
  Node* slot() {
    if (stack_.empty()) return &root;
    Node* top = stack_.back();
    if (top->kind == Node::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }

  template <class F>
  bool scalar(F&& fill) {
    // While skipping inside a Deep node, values are accepted but not stored.
    if (skip_ > 0) return true;
    fill(*slot());
    return true;
  }

  // Depth is the stack size. With kMaxDepth 2, a third nested container becomes Deep and sets
  // skip_ to 1. Containers inside it raise skip_, each end lowers it, and the Deep container's own
  // end brings it back to 0.
  bool open(Node::Kind kind) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    Node* n = slot();
    // The Deep node still occupies its slot, so the parent keeps its element or key and the tree's
    // shape stays faithful above the limit.
    if (stack_.size() + 1 > kMaxDepth) {
      if (limit_ignored_) return false;
      n->kind = Node::Kind::Deep;
      skip_ = 1;
      return true;
    }
    n->kind = kind;
    stack_.push_back(n);
    return true;
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  bool limit_ignored_;
  std::vector<Node*> stack_;  // open containers; each lives in its parent, which is not growing
  std::size_t skip_ = 0;      // open containers inside a Deep node
};

std::string ticked(std::string_view s) { return "`" + std::string(s) + "`"; }

}  // namespace

// strict makes any text after the value a failure, and comments are not accepted.
std::optional<Node> parse(std::string_view text, bool limit_ignored) {
  // nlohmann skips a byte-order mark silently; the store's files must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Builder b(limit_ignored);
  bool ok = Value::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return std::nullopt;
  return std::move(b.root);
}

void refuse(const std::string& what) { throw Refused(what); }

// Gives one pointer per field in shape order, with null for each field not given. The array form
// fills positions in order: with 3 fields and min_array 2, [a,b] gives {a,b,null}, and [a] or
// [a,b,c,d] is refused. In the object form a listed key seen twice is always refused; an unlisted
// key is ignored, except that under Repeats::Any seeing it twice is refused.
std::vector<const Node*> record(const Node& node, const RecordShape& shape) {
  std::vector<const Node*> out(shape.fields.size(), nullptr);
  if (node.is(Node::Kind::Array)) {
    const std::size_t n = node.items.size();
    if (n < shape.min_array || n > shape.fields.size())
      refuse("invalid length " + std::to_string(n) + ", expected " + std::string(shape.name) + " with " +
             std::to_string(shape.fields.size()) + " elements");
    for (std::size_t i = 0; i < n; ++i) out[i] = &node.items[i];
    return out;
  }
  if (!node.is(Node::Kind::Object)) refuse("invalid type: expected " + std::string(shape.name));
  std::set<std::string_view> unlisted;
  for (const auto& [key, value] : node.members) {
    auto it = std::find(shape.fields.begin(), shape.fields.end(), key);
    if (it == shape.fields.end()) {
      if (shape.repeats == Repeats::Any && !unlisted.insert(key).second) refuse("duplicate field " + ticked(key));
      continue;
    }
    const Node*& p = out[static_cast<std::size_t>(it - shape.fields.begin())];
    if (p != nullptr) refuse("duplicate field " + ticked(key));
    p = &value;
  }
  return out;
}

// A null node means the field was absent from the record; the need_ helpers refuse it, so they
// serve required fields.
const std::string& need_string(const Node* node, std::string_view field) {
  if (node == nullptr) refuse("missing field " + ticked(field));
  if (!node->is(Node::Kind::String)) refuse("invalid type for " + ticked(field) + ": expected a string");
  return node->text;
}

std::uint64_t need_u64(const Node* node, std::string_view field) {
  if (node == nullptr) refuse("missing field " + ticked(field));
  if (!node->is(Node::Kind::Unsigned)) refuse("invalid type for " + ticked(field) + ": expected u64");
  return node->unsigned_value;
}

bool need_bool(const Node* node, std::string_view field) {
  if (node == nullptr) refuse("missing field " + ticked(field));
  if (!node->is(Node::Kind::Bool)) refuse("invalid type for " + ticked(field) + ": expected a boolean");
  return node->boolean;
}

std::optional<std::string> opt_string(const Node* node, std::string_view field) {
  // JSON null and absence both give nothing; a present value of another type is still refused
  // through need_string.
  if (node == nullptr || node->is(Node::Kind::Null)) return std::nullopt;
  return need_string(node, field);
}

std::optional<std::uint64_t> opt_u64(const Node* node, std::string_view field) {
  if (node == nullptr || node->is(Node::Kind::Null)) return std::nullopt;
  return need_u64(node, field);
}

const std::vector<Node>& need_array(const Node* node, std::string_view field) {
  if (node == nullptr) refuse("missing field " + ticked(field));
  if (!node->is(Node::Kind::Array)) refuse("invalid type for " + ticked(field) + ": expected a sequence");
  return node->items;
}

const std::vector<std::pair<std::string, Node>>& need_object(const Node* node, std::string_view field) {
  if (node == nullptr) refuse("missing field " + ticked(field));
  if (!node->is(Node::Kind::Object)) refuse("invalid type for " + ticked(field) + ": expected a map");
  return node->members;
}

// Unsigned and Negative map to unsigned and signed Values, so a parsed integer keeps its sign
// kind.
Value to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return Value(nullptr);
    case Node::Kind::Bool: return Value(node.boolean);
    case Node::Kind::Unsigned: return Value(node.unsigned_value);
    case Node::Kind::Negative: return Value(node.negative_value);
    case Node::Kind::Float: return Value(node.float_value);
    case Node::Kind::String: return Value(node.text);
    case Node::Kind::Array: {
      Value out = Value::array();
      for (const Node& item : node.items) out.push_back(to_value(item));
      return out;
    }
    case Node::Kind::Object: {
      Value out = Value::object();
      // operator[] on a known key keeps its place: first position, last value.
      for (const auto& [key, value] : node.members) out[key] = to_value(value);
      return out;
    }
    // Deep nodes break out to refuse, so a document past the depth limit can parse but never
    // converts.
    case Node::Kind::Deep: break;
  }
  refuse("recursion limit exceeded");
}

namespace {
std::expected<std::string, std::string> dump(const Value& value, int indent) {
  try {
    // The strict handler makes invalid UTF-8 in a string throw, and that is turned into an error
    // message; ensure_ascii false writes other characters as they are.
    return value.dump(indent, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}
}  // namespace

// Indent 2 gives the multi-line layout saved to store files; -1 gives one line with no spaces.
std::expected<std::string, std::string> pretty(const Value& value) { return dump(value, 2); }
std::expected<std::string, std::string> compact(const Value& value) { return dump(value, -1); }

bool equal(const Value& a, const Value& b) {
  using T = Value::value_t;
  if (a.is_number_integer() && b.is_number_integer()) {
    // Either may be stored signed or unsigned; compare the mathematical values.
    const bool an = a.is_number_unsigned() ? false : a.get<std::int64_t>() < 0;
    const bool bn = b.is_number_unsigned() ? false : b.get<std::int64_t>() < 0;
    if (an != bn) return false;
    if (an) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  // Any number left here is an integer paired with a float or a non-number, so 1 and 1.0 are
  // unequal.
  if (a.is_number() || b.is_number()) return false;
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::object: {
      if (a.size() != b.size()) return false;
      // Objects match key by key regardless of member order; arrays match position by position,
      // recursing through equal so nested integers compare the same way.
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !equal(*it, *other)) return false;
      }
      return true;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!equal(a[i], b[i])) return false;
      return true;
    }
    // Strings, booleans and null compare with nlohmann's own operator.
    default: return a == b;
  }
}

}  // namespace qev::json
