/*
 * Escapes values and writes them as single diagnostic lines on standard error. escape_one turns
 * one character or stray byte into its piece, using utf8_at to find valid sequences and
 * is_layout_char to pick those spelled as code points. append_escaped joins pieces up to the
 * limit, and render fills a template's holes with escaped values. write_line, line, keyed and
 * keyed_tight add the line feed and pass the buffer to write_all.
 */
#include "proto/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qev::diag {

namespace {

void write_all(const std::string& buf) {
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kCutMark = "\u2026";

void hex_byte(std::string& out, uint8_t b) {
  out += "\\x";
  // High nibble first, lowercase: byte 0x1b becomes \x1b.
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when it is not one.
size_t utf8_at(std::string_view s, size_t i, uint32_t& cp) {
  const auto c = static_cast<uint8_t>(s[i]);
  size_t n;
  // The lead byte fixes the length and its payload bits; an ASCII or continuation byte as lead
  // returns 0, so the caller escapes it alone.
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the value counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms are rejected: C0 80 decodes to 0, below 0x80, so it yields 0.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Characters that break or reorder a line on a terminal or in a log viewer.
bool is_layout_char(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The escaped form of one character (or of one stray byte) starting at s[i]; `used` is the
// number of input bytes it stands for.
void escape_one(std::string_view s, size_t i, std::string& piece, size_t& used) {
  piece.clear();
  const auto c = static_cast<uint8_t>(s[i]);
  used = 1;
  if (c < 0x80) {
    switch (c) {
      case '\\': piece = "\\\\"; return;
      case '\n': piece = "\\n"; return;
      case '\r': piece = "\\r"; return;
      case '\t': piece = "\\t"; return;
      default:
        if (c < 0x20 || c == 0x7F) {
          hex_byte(piece, c);
        } else {
          piece.push_back(static_cast<char>(c));
        }
        return;
    }
  }
  uint32_t cp = 0;
  const size_t n = utf8_at(s, i, cp);
  if (n == 0) {
    hex_byte(piece, c);
    return;
  }
  used = n;
  if (is_layout_char(cp)) {
    piece = "\\u{";
    for (int shift = 12; shift >= 0; shift -= 4) piece += kHex[(cp >> shift) & 0xF];
    piece += "}";
    return;
  }
  // Any other valid sequence is copied unchanged; a two-byte é passes through with used = 2.
  piece.assign(s.substr(i, n));
}

}  // namespace

void append_escaped(std::string& out, std::string_view value, size_t limit) {
  size_t written = 0;
  std::string piece;
  for (size_t i = 0; i < value.size();) {
    size_t used = 0;
    escape_one(value, i, piece, used);
    // A piece is placed whole or not at all, so a cut never splits an escape or a character. With
    // limit 4, "abc" plus a line feed writes abc, then the two-byte escape would reach 5, so the
    // cut mark goes in instead; the mark's own bytes are not counted.
    if (written + piece.size() > limit) {
      out.append(kCutMark);
      return;
    }
    out.append(piece);
    written += piece.size();
    i += used;
  }
}

std::string escaped(std::string_view value, size_t limit) {
  std::string out;
  append_escaped(out, value, limit);
  return out;
}

std::string render(std::string_view fmt, std::initializer_list<std::string_view> values) {
  std::string buf;
  buf.reserve(fmt.size() + 16 * values.size() + 1);
  auto next = values.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '{' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      // Holes beyond the supplied values stay empty and surplus values are ignored; each value
      // gets the default limit.
      if (next != values.end()) append_escaped(buf, *next++);
      ++i;
      continue;
    }
    // The template is program text; still, nothing in it may end the line early.
    if (fmt[i] == '\n' || fmt[i] == '\r') {
      buf += ' ';
    } else {
      buf += fmt[i];
    }
  }
  return buf;
}

void write_line(std::string_view fmt, std::initializer_list<std::string_view> values) {
  std::string buf = render(fmt, values);
  buf.push_back('\n');
  write_all(buf);
}

void line(std::string_view text) { write_line("{}", {text}); }

void keyed(std::string_view key, std::string_view text) {
  std::string buf = escaped(key);
  buf += ": ";
  append_escaped(buf, text);
  buf.push_back('\n');
  write_all(buf);
}

void keyed_tight(std::string_view key, std::string_view text) {
  std::string buf = escaped(key);
  buf += ":";
  append_escaped(buf, text);
  buf.push_back('\n');
  write_all(buf);
}

}  // namespace qev::diag
