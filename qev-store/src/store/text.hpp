#pragma once
// Text helpers shared by the store's readers: UTF-8 checks, Unicode white-space trimming and
// whole-file reads.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "proto/ioerror.hpp"

namespace qev::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_utf8(std::string_view s);

// Removes Unicode white space (the White_Space property: tab, line feed, carriage return,
// space, U+0085, U+00A0, U+2000..U+200A, U+3000, ...) at both ends of UTF-8 text.
[[nodiscard]] std::string_view trim(std::string_view s);

// The most a store file may hold; the documents are a few kilobytes in practice.
inline constexpr size_t kMaxFileBytes = size_t{16} << 20;

// The whole file's bytes. Only a regular file of at most kMaxFileBytes is read; anything else
// (a FIFO, a device, a folder, a larger file) is an error, and the open never blocks.
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

// What a read does with a symbolic link at the file's own name. A writer refuses one, so it
// never reads (or sets aside) what a link points to, nor replaces what it could not read.
enum class Links { Follow, Refuse };
[[nodiscard]] std::expected<std::string, IoError> read_file(const std::filesystem::path& path, Links links);

// The whole file as UTF-8 text; a file that is not UTF-8 is an invalid-data error.
[[nodiscard]] std::expected<std::string, IoError> read_utf8_file(const std::filesystem::path& path);

namespace testing {
// Tests only: while set, read_file() of a path for which the function answers an errno value
// other than 0 fails with that error before touching the file (EIO, EMFILE on demand).
using ReadFault = std::function<int(const std::filesystem::path&)>;
void set_read_fault(ReadFault fault);
}  // namespace testing

}  // namespace qev::text
