#pragma once
// The file side shared by the JSON stores: lenient loading for readers, a guarded
// load-modify-save for writers, and atomic pretty saving.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proto/ioerror.hpp"
#include "store/filelock.hpp"
#include "store/json.hpp"
#include "store/text.hpp"

namespace qev::docfile {

// What reading a store file found, before any parsing.
struct Read {
  enum class Kind { Missing, Text, Unreadable };
  Kind kind = Kind::Missing;
  std::string text;  // Text: the whole file, UTF-8
  IoError error;     // Unreadable: why (an I/O error, not a regular file, too large, not UTF-8)
};
[[nodiscard]] Read read(const std::filesystem::path& path);

// `Store::from_json_text` over the file's UTF-8 text; a missing, unreadable or refused
// file gives an empty store. For readers only: never save what this gives over the file.
template <class Store>
[[nodiscard]] Store load_or_empty(const std::filesystem::path& path) {
  auto text = text::read_utf8_file(path);
  if (!text) return Store{};
  return Store::from_json_text(*text).value_or(Store{});
}

// Creates the parent folder, then replaces the file with `doc` pretty-printed, through
// atomic::write.
[[nodiscard]] std::expected<void, IoError> save_pretty(const std::filesystem::path& path, const json::Value& doc);

// Copies text that does not parse to a new name beside the file ("<name>.unparsed-<secs>",
// a counter added when taken) and says so on one diagnostic line, so replacing the file
// loses nothing. Gives the new path.
[[nodiscard]] std::expected<std::filesystem::path, IoError> set_aside(const std::filesystem::path& path,
                                                                      std::string_view text);

// Load, modify, save as one step, serialised process-wide per file. A missing file starts
// from the empty store; a file that could not be read ends the update with that error and
// is left alone; a file that does not parse is set aside before the save replaces it.
// `modify(store)` answers whether anything changed; nothing is written when it did not.
// Gives whether the file was written.
template <class Store, class Modify>
[[nodiscard]] std::expected<bool, IoError> update(const std::filesystem::path& path, Modify&& modify) {
  filelock::Guard turn(filelock::Space::Document, path);
  Read found = read(path);
  if (found.kind == Read::Kind::Unreadable) return std::unexpected(std::move(found.error));
  Store store;
  bool refused = false;
  if (found.kind == Read::Kind::Text) {
    if (auto parsed = Store::from_json_text(found.text)) {
      store = std::move(*parsed);
    } else {
      refused = true;
    }
  }
  if (!modify(store)) return false;
  if (refused) {
    if (auto kept = set_aside(path, found.text); !kept) return std::unexpected(std::move(kept.error()));
  }
  if (auto saved = save_pretty(path, store.to_json()); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

}  // namespace qev::docfile
