/*
 * Handles the file side of the JSON stores: reading, sizing, saving and keeping aside text that
 * does not parse. read sorts a file into missing, text or unreadable. pretty_bytes lays a document
 * out and refuses a size the reader would reject. save_bytes makes the folder, then hands the
 * bytes to atomic::write. set_aside keeps unparsable text under a fresh ".unparsed-" name before
 * an update replaces it, and reuses an identical earlier copy that kept_before finds.
 */
#include "store/docfile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "proto/diag.hpp"
#include "store/atomic.hpp"

namespace qev::docfile {

namespace {

// Text already kept beside `path` by an earlier set_aside(): a copy with these very bytes.
std::optional<std::filesystem::path> kept_before(const std::filesystem::path& path, std::string_view text) {
  // Earlier copies are matched by name prefix in the file's own folder; a path with no folder part
  // searches ".".
  const std::string prefix = path.filename().string() + ".unparsed-";
  std::error_code ec;
  std::filesystem::directory_iterator it(path.has_parent_path() ? path.parent_path() : ".", ec);
  // An error opening or stepping through the folder ends the search quietly, so a failure here
  // only means a new copy is written.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    struct ::stat st {};
    // lstat rather than stat, so a link named like a copy is skipped; comparing sizes first avoids
    // reading files that cannot match.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != text.size())
      continue;
    auto bytes = text::read_file(it->path(), text::Links::Refuse);
    if (bytes && *bytes == text) return it->path();
  }
  return std::nullopt;
}

}  // namespace

Read read(const std::filesystem::path& path) { return read(path, text::Links::Follow); }

Read read(const std::filesystem::path& path, text::Links links) {
  Read out;
  auto bytes = text::read_file(path, links);
  if (!bytes) {
    // A missing file is not an error: out keeps Kind::Missing and empty text.
    if (bytes.error().os_code == ENOENT) return out;  // Missing
    out.kind = Read::Kind::Unreadable;
    out.error = std::move(bytes.error());
    return out;
  }
  // Bytes that are not UTF-8 are Unreadable rather than Text, so callers never parse them.
  if (!text::is_utf8(*bytes)) {
    out.kind = Read::Kind::Unreadable;
    out.error = IoError::invalid_data("stream did not contain valid UTF-8");
    return out;
  }
  out.kind = Read::Kind::Text;
  out.text = std::move(*bytes);
  return out;
}

std::expected<std::string, IoError> pretty_bytes(const std::filesystem::path& path, const json::Value& doc) {
  auto bytes = json::pretty(doc);
  if (!bytes) return std::unexpected(IoError::other(bytes.error()));
  // Never publish what the reader would refuse: that file would load as empty from then on.
  if (bytes->size() > text::kMaxFileBytes)
    return std::unexpected(IoError{std::errc::file_too_large,
                                   path.string() + ": the change would make the file " + std::to_string(bytes->size()) +
                                       " bytes, more than the " + std::to_string(text::kMaxFileBytes) +
                                       " a store file may hold; nothing was saved",
                                   std::nullopt});
  return std::move(*bytes);
}

std::expected<void, IoError> save_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // Folders are made only when the path has a folder part; a bare name is written into the current
  // folder.
  if (path.has_parent_path())
    if (auto made = atomic::create_folders(path.parent_path()); !made) return made;
  return atomic::write(path, bytes);
}

std::expected<void, IoError> save_pretty(const std::filesystem::path& path, const json::Value& doc) {
  auto bytes = pretty_bytes(path, doc);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return save_bytes(path, *bytes);
}

std::expected<std::filesystem::path, IoError> set_aside(const std::filesystem::path& path, std::string_view text) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  if (auto kept = kept_before(path, text)) {
    diag::keyed("STORE_FILE_SET_ASIDE", path.string() + " does not parse; kept as " + kept->string() +
                                            " before it is replaced");
    return *kept;
  }
  // A clock before the epoch gives negative seconds, which are clamped to 0; at 5 seconds,
  // "roster.json" gets the base "roster.json.unparsed-5".
  const std::string base = path.native() + ".unparsed-" + std::to_string(secs < 0 ? 0 : secs);
  // Readable by no one the file itself was not readable by.
  const mode_t mode = atomic::replacement_mode(path);
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Names are tried in turn: base, then base-1, base-2, and so on, so two failures in the same
  // second get distinct copies.
  for (int n = 0;; ++n) {
    std::filesystem::path aside = n == 0 ? base : base + "-" + std::to_string(n);
    auto written = atomic::write_new_file(aside, bytes, mode);
    if (written) {
      diag::keyed("STORE_FILE_SET_ASIDE", path.string() + " does not parse; kept as " + aside.string() +
                                              " before it is replaced");
      return aside;
    }
    // Only EEXIST, a taken name, moves on to the next counter, and only up to n = 1000; any other
    // error ends the loop at once.
    if (written.error().os_code != EEXIST || n >= 1000) return std::unexpected(std::move(written.error()));
  }
}

}  // namespace qev::docfile
