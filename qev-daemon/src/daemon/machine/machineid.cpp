#include "daemon/machine/machineid.hpp"

#include <system_error>

#include "daemon/machine/release.hpp"
#include "proto/identity.hpp"
#include "store/atomic.hpp"
#include "store/docfile.hpp"
#include "store/filelock.hpp"
#include "store/perch.hpp"
#include "store/text.hpp"

namespace qev::machineid {

namespace {

// The registry read gets a buffer of 128 UTF-16 units, the terminator included.
constexpr size_t kMaxGuidUnits = 127;

size_t utf16_units(std::string_view utf8) {
  size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;   // one per code point...
    if ((c & 0xF8) == 0xF0) ++units;   // ...two above U+FFFF
  }
  return units;
}

}  // namespace

std::optional<std::string> machine_id(const std::filesystem::path& guid_path) {
  auto text = machine_guid(guid_path);
  if (!text) text = persisted_machine_id();
  if (!text) return std::nullopt;
  return hash_guid(*text);
}

std::optional<std::string> machine_guid(const std::filesystem::path& guid_path) {
  auto raw = text::read_utf8_file(guid_path);
  if (!raw || utf16_units(*raw) > kMaxGuidUnits) return std::nullopt;
  std::string_view trimmed = text::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> persisted_machine_id() { return persisted_machine_id_at(perch::join(perch::identity_dir(), "machine-id")); }

std::optional<std::string> persisted_machine_id_at(const std::filesystem::path& file) {
  // Two hosts of one process may ask at once while the file is missing: one of them makes it.
  filelock::Guard turn(filelock::Space::Document, file);
  docfile::Read found = docfile::read(file);
  if (found.kind == docfile::Read::Kind::Text) {
    std::string_view trimmed = text::trim(found.text);
    if (!trimmed.empty()) return std::string(trimmed);
  } else if (found.kind == docfile::Read::Kind::Unreadable) {
    // It may hold the identifier and fail only for now; a new one would change the machine's
    // identity for good.
    return std::nullopt;
  }
  // Missing or blank: a fresh random text takes its place.
  std::string fresh = identity::public_key_hex(identity::public_key(identity::generate()));
  if (file.has_parent_path()) (void)atomic::create_folders(file.parent_path());  // 0700; write() says if missing
  if (!atomic::write(file, fresh)) return std::nullopt;
  return fresh;
}

std::string hash_guid(std::string_view text) {
  std::string joined = "qev-machine-id:";
  joined += text::trim(text);
  return release::sha256_hex(joined);
}

}  // namespace qev::machineid
