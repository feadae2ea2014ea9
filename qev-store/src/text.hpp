#pragma once
// Text helpers shared by the store's readers: UTF-8 checks, Unicode white-space trimming and
// whole-file reads.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ioerror.hpp"

namespace qev::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_utf8(std::string_view s);

// Removes Unicode white space (the White_Space property: tab, line feed, carriage return,
// space, U+0085, U+00A0, U+2000..U+200A, U+3000, ...) at both ends of UTF-8 text.
[[nodiscard]] std::string_view trim(std::string_view s);

// The whole file's bytes.
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// The whole file as UTF-8 text; a file that is not UTF-8 is an invalid-data error.
[[nodiscard]] std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path);

}  // namespace qev::text
