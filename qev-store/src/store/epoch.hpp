#pragma once
// The decimal epoch counter in the identity folder. Reading never fails: a missing or
// unparsable file reads as 0.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qev::epoch {

class EpochFile {
 public:
  // load_from(perch::epoch_path()).
  [[nodiscard]] static EpochFile load();
  [[nodiscard]] static EpochFile load_from(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  uint64_t value() const { return value_; }

 private:
  EpochFile(std::filesystem::path path, uint64_t value) : path_(std::move(path)), value_(value) {}
  std::filesystem::path path_;
  uint64_t value_;
};

// The text's value: Unicode white space at both ends ignored, then an optional "+" and one or
// more decimal digits, at most 2^64-1. Anything else gives nothing.
[[nodiscard]] std::optional<uint64_t> parse(std::string_view text);

}  // namespace qev::epoch
