#pragma once
// The file side shared by the JSON stores: lenient loading and atomic pretty saving.
#include <expected>
#include <filesystem>

#include "ioerror.hpp"
#include "json.hpp"
#include "text.hpp"

namespace qev::docfile {

// `Store::from_json_text` over the file's UTF-8 text; a missing, unreadable or refused
// file gives an empty store.
template <class Store>
[[nodiscard]] Store load_or_empty(const std::filesystem::path& path) {
  auto text = text::read_utf8_file(path);
  if (!text) return Store{};
  return Store::from_json_text(*text).value_or(Store{});
}

// Creates the parent folder, then replaces the file with `doc` pretty-printed, through
// atomic::write.
[[nodiscard]] std::expected<void, IoError> save_pretty(const std::filesystem::path& path, const json::Value& doc);

}  // namespace qev::docfile
