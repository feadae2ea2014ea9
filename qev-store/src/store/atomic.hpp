#pragma once
// Replaces a file so that readers see the old or the new content, never a partial one: the
// bytes go to a temporary file beside the target ("<name>.tmp.<pid>-<n>"), flushed to the
// device, which is then renamed over it, retrying while another process briefly holds the
// target; the folder is flushed after the rename. Replacements of one target are serialised
// within the process.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "proto/ioerror.hpp"

namespace qev::atomic {

using Result = std::expected<void, IoError>;
using Operation = std::function<Result()>;
using Pause = std::function<void(std::chrono::milliseconds)>;
using Rename = std::function<Result(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Seams for tests: the rename and the pause between attempts. Empty members mean the real
// rename(2) and sleeping the calling thread.
struct Hooks {
  Rename rename;
  Pause pause;
};

inline constexpr uint32_t kRenameAttempts = 10;

// The base of the temporary file's path for `target` ("roster.json" -> "roster.json.tmp";
// "epoch.tmp" when the target has no usable final name); each replacement appends
// ".<pid>-<n>" to it.
[[nodiscard]] std::filesystem::path temp_path(const std::filesystem::path& target);

// Never creates the target's folder. A failure to write or flush the temporary file returns
// at once, a failed rename after its retries; either removes the temporary file. The target
// keeps its old content on every failure. A failed flush of the folder after the rename is
// returned too: the new content is in place but not known to be durable.
[[nodiscard]] Result write(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                           const Hooks& hooks = {});
[[nodiscard]] Result write(const std::filesystem::path& target, std::string_view bytes, const Hooks& hooks = {});

// Rename replacing an existing target, through retry() with at most 10 attempts.
[[nodiscard]] Result rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                       const Hooks& hooks = {});

// Runs `op` until it succeeds, fails `maximum` times, or fails with a non-retryable error;
// pauses backoff(failures) between attempts.
[[nodiscard]] Result retry(uint32_t maximum, const Operation& op, const Pause& pause = {});

// Access denied and sharing violation come and go (scanners, indexers): on Linux their
// counterparts EACCES, EPERM, EBUSY and ETXTBSY; without an OS code, kind permission denied.
[[nodiscard]] bool is_retryable(const IoError& error);

// 2 ms per failed attempt, at most 50 ms.
[[nodiscard]] std::chrono::milliseconds backoff(uint32_t failures);

}  // namespace qev::atomic
