#pragma once
// The file side shared by the JSON stores: lenient loading for readers, a load-modify-save
// under the document's cross-process lock for writers, and atomic pretty saving of nothing
// the store's own reader would refuse.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proto/ioerror.hpp"
#include "store/atomic.hpp"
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
// A writer's read: a symbolic link at the file's name is Unreadable, never followed.
[[nodiscard]] Read read(const std::filesystem::path& path, text::Links links);

// `Store::from_json_text` over the file's UTF-8 text; a missing, unreadable or refused
// file gives an empty store. For readers only: never save what this gives over the file.
template <class Store>
[[nodiscard]] Store load_or_empty(const std::filesystem::path& path) {
  auto text = text::read_utf8_file(path);
  if (!text) return Store{};
  return Store::from_json_text(*text).value_or(Store{});
}

// Creates the parent folder (0700), then replaces the file with `doc` pretty-printed, through
// atomic::write. A layout longer than a store file may be (text::kMaxFileBytes) is refused
// and nothing is written.
[[nodiscard]] std::expected<void, IoError> save_pretty(const std::filesystem::path& path, const json::Value& doc);

// The pretty layout of `doc` as it would be saved to `path`; a file_too_large error naming the
// size when the reader would refuse a file that long.
[[nodiscard]] std::expected<std::string, IoError> pretty_bytes(const std::filesystem::path& path,
                                                               const json::Value& doc);
// Creates the parent folder (0700) and replaces the file with `bytes` through atomic::write.
[[nodiscard]] std::expected<void, IoError> save_bytes(const std::filesystem::path& path, std::string_view bytes);

// The bytes a store saves: the pretty layout, refused unless Store reads it back whole (its
// size, its nesting and everything else the reader checks).
template <class Store>
[[nodiscard]] std::expected<std::string, IoError> checked_bytes(const std::filesystem::path& path, const Store& store) {
  auto bytes = pretty_bytes(path, store.to_json());
  if (!bytes) return bytes;
  if (!Store::from_json_text(*bytes))
    return std::unexpected(IoError::invalid_data(path.string() + ": the changed document would not read back; nothing was saved"));
  return bytes;
}

// checked_bytes() then save_bytes().
template <class Store>
[[nodiscard]] std::expected<void, IoError> save_checked(const std::filesystem::path& path, const Store& store) {
  auto bytes = checked_bytes(path, store);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return save_bytes(path, *bytes);
}

// Copies text that does not parse to a new name beside the file ("<name>.unparsed-<secs>",
// a counter added when taken) and says so on one diagnostic line, so replacing the file
// loses nothing. Text already kept so beside the file is not copied again, so repeated
// failures do not pile up copies. The copy is 0600, or the file's own mode when narrower.
// Gives the path of the copy.
[[nodiscard]] std::expected<std::filesystem::path, IoError> set_aside(const std::filesystem::path& path,
                                                                      std::string_view text);

// Load, modify, save as one step under the file's DocumentLock (nested when the caller holds
// it), so no process loses another one's update. A missing file starts from the empty store;
// a file that could not be read (a symbolic link included) ends the update with that error and
// is left alone; a file that does not parse is set aside before the save replaces it; a change
// the reader would refuse (too large) ends the update with that error, the file left alone.
// `modify(store)` answers whether anything changed; nothing is written when it did not.
// Gives whether the file was written.
template <class Store, class Modify>
[[nodiscard]] std::expected<bool, IoError> update(const std::filesystem::path& path, Modify&& modify) {
  if (path.has_parent_path())
    if (auto made = atomic::create_folders(path.parent_path()); !made) return std::unexpected(std::move(made.error()));
  auto turn = filelock::DocumentLock::acquire(path);
  if (!turn) return std::unexpected(std::move(turn.error()));
  Read found = read(path, text::Links::Refuse);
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
  auto bytes = checked_bytes(path, store);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (refused) {
    if (auto kept = set_aside(path, found.text); !kept) return std::unexpected(std::move(kept.error()));
  }
  if (auto saved = save_bytes(path, *bytes); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

}  // namespace qev::docfile
