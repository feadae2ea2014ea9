/*
 * Converts byte sequences to and from lowercase hex text, and copies a string's characters into
 * bytes, so known-answer tests can compare results with expected values.
 */
#pragma once
// Hex helpers for known-answer tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qev::testhex {

inline std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  // Reads two characters per byte, so a trailing odd character is dropped; std::stoi throws when a
  // pair does not begin with a hex digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

template <class Bytes>
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

inline std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace qev::testhex
