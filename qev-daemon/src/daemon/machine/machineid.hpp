#pragma once
// The machine identifier: SHA-256 hex of "qev-machine-id:" and a machine-specific text, the
// machine GUID when it can be read, else a random text kept in identity/machine-id.
// Nothing is cached; every call reads again.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qev::machineid {

// On this platform the machine GUID is read from here.
inline constexpr const char* kMachineGuidPath = "/etc/machine-id";

// machine_guid(guid_path), else persisted_machine_id(), hashed with hash_guid.
[[nodiscard]] std::optional<std::string> machine_id(const std::filesystem::path& guid_path = kMachineGuidPath);

// The trimmed GUID text. Read like the registry value it stands for: at most 127 UTF-16
// units of raw content (a longer one is refused, not cut); unreadable, not UTF-8, or blank
// gives nothing.
[[nodiscard]] std::optional<std::string> machine_guid(const std::filesystem::path& guid_path = kMachineGuidPath);

// The trimmed text of perch::identity_dir()/machine-id; when missing or blank, a fresh public
// key's hex is written there (through the atomic replace) and given, or nothing when that
// write fails. A file that exists but cannot be read (an I/O error, not a regular file, not
// UTF-8) gives nothing and is never replaced. Serialised per file within the process.
[[nodiscard]] std::optional<std::string> persisted_machine_id();
[[nodiscard]] std::optional<std::string> persisted_machine_id_at(const std::filesystem::path& file);

// sha256_hex("qev-machine-id:" + trimmed text).
[[nodiscard]] std::string hash_guid(std::string_view text);

}  // namespace qev::machineid
