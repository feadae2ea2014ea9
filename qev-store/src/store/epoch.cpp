/*
 * Parses the epoch counter file as a decimal number; a missing, unreadable or invalid file gives
 * 0.
 */
#include "store/epoch.hpp"

#include "store/perch.hpp"
#include "store/text.hpp"

namespace qev::epoch {

std::optional<uint64_t> parse(std::string_view raw) {
  if (!text::is_utf8(raw)) return std::nullopt;
  std::string_view s = text::trim(raw);
  // Only one "+" is dropped, so "++1" fails; "-1" fails at the digit check.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: v = 1844674407370955161 with d = 6 is refused, but with d = 5 it
    // gives exactly UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

EpochFile EpochFile::load() { return load_from(perch::epoch_path()); }

EpochFile EpochFile::load_from(const std::filesystem::path& path) {
  uint64_t value = 0;
  if (auto content = text::read_utf8_file(path)) value = parse(*content).value_or(0);
  return EpochFile(path, value);
}

}  // namespace qev::epoch
