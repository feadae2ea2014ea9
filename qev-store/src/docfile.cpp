/*
 * Saves a JSON document by creating the missing parent folders, pretty-printing the document and
 * replacing the file through atomic::write.
 */
#include "docfile.hpp"

#include <system_error>

#include "atomic.hpp"

namespace qev::docfile {

std::expected<void, IoError> save_pretty(const std::filesystem::path& path, const json::Value& doc) {
  // A bare file name has no parent and skips folder creation.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(IoError{static_cast<std::errc>(ec.value()), ec.message(), ec.value()});
  }
  auto bytes = json::pretty(doc);
  if (!bytes) return std::unexpected(IoError::other(bytes.error()));
  return atomic::write(path, std::string_view(*bytes));
}

}  // namespace qev::docfile
