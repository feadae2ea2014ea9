#pragma once
// Diagnostic lines on standard error: built whole and written with one write(2), so lines
// from many threads never interleave.
//
// A line is a fixed template with "{}" holes and the values that fill them. The template is
// known when the program is compiled; every value (names, reasons, error texts, whatever came
// from outside) goes through one rule before it is placed:
//   - a backslash becomes "\\"; line feed, carriage return and tab become "\n", "\r", "\t";
//     any other control byte, and any byte that is not part of valid UTF-8, becomes "\xHH";
//   - the Unicode line and paragraph separators, the C1 controls (NEL among them) and the
//     bidirectional overrides become "\u{HHHH}";
//   - a value is cut after kMaxValueBytes bytes of its escaped form, at a whole character,
//     and the cut is marked with "…".
// So a line is always exactly one line, and no value can make it look like another line.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace qev::diag {

inline constexpr std::size_t kMaxValueBytes = 1024;

// The escaped form of `value` under the rule above.
[[nodiscard]] std::string escaped(std::string_view value, std::size_t limit = kMaxValueBytes);
void append_escaped(std::string& out, std::string_view value, std::size_t limit = kMaxValueBytes);

// One value of a line: text (escaped when placed) or a number.
class Arg {
 public:
  Arg(std::string_view text) : text_(text) {}  // NOLINT: implicit on purpose
  Arg(const std::string& text) : text_(text) {}
  Arg(const char* text) : text_(text) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Arg(I number) : number_(std::to_string(number)), text_(number_) {}
  Arg(const Arg&) = delete;
  Arg& operator=(const Arg&) = delete;
  std::string_view text() const { return text_; }

 private:
  std::string number_;
  std::string_view text_;
};

// A template checked when the program is compiled: as many "{}" as values, no line break
// (the writer adds the final one).
template <class... V>
class Format {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval Format(const S& s) : text_(s) {  // NOLINT: implicit like std::format_string
    std::size_t holes = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '\n' || text_[i] == '\r') throw "a diagnostic template holds no line break";
      if (text_[i] == '{') {
        if (i + 1 >= text_.size() || text_[i + 1] != '}') throw "'{' in a diagnostic template must open a hole";
        ++holes;
        ++i;
      } else if (text_[i] == '}') {
        throw "'}' in a diagnostic template must close a hole";
      }
    }
    if (holes != sizeof...(V)) throw "diagnostic template: holes and values differ in number";
  }
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// The line `fmt` with its holes filled by the escaped values, without the final line feed.
[[nodiscard]] std::string render(std::string_view fmt, std::initializer_list<std::string_view> values);

// Writes one line: the template with its holes filled by the escaped values, then a line feed.
void write_line(std::string_view fmt, std::initializer_list<std::string_view> values);

template <class... V>
void emit(std::type_identity_t<Format<V...>> fmt, const V&... values) {
  write_line(fmt.text(), {Arg(values).text()...});
}

// Lines without a template: the whole text is one value, so the same rule applies.
void line(std::string_view text);
// "KEY: text" (space after the colon) and "KEY:text" (none); `text` is one value.
void keyed(std::string_view key, std::string_view text);
void keyed_tight(std::string_view key, std::string_view text);

}  // namespace qev::diag
