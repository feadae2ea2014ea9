#pragma once
// Replaces a file so that readers see the old or the new content, never a partial one: the
// bytes go to a temporary file beside the target ("<name>.tmp"), flushed to the device, which
// is then renamed over it, retrying while another process briefly holds the target; the folder
// is flushed after the rename. Replacements of one target are serialised across processes by
// the target's filelock::DocumentLock, which is what lets the temporary have one fixed name: a
// killed saver's leftover is removed by the next saver instead of piling up.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include <sys/types.h>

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

// The temporary file's path for `target` ("roster.json" -> "roster.json.tmp"; "epoch.tmp" when
// the target has no usable final name).
[[nodiscard]] std::filesystem::path temp_path(const std::filesystem::path& target);

// Never creates the target's folder. Takes the target's DocumentLock (nested when the caller
// holds it); a lock that cannot be had in time is an error. A failure to write or flush the
// temporary file returns at once, a failed rename after its retries; either removes the
// temporary file. The target keeps its old content on every failure. Once the rename is done
// the change is made: a failed flush of the folder after it is a diagnostic line, not an error.
// The new file is 0600, or the replaced file's own mode when that is narrower.
[[nodiscard]] Result write(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                           const Hooks& hooks = {});
[[nodiscard]] Result write(const std::filesystem::path& target, std::string_view bytes, const Hooks& hooks = {});

// The mode a replacement of `target` gets: 0600, narrowed to the target's own permission bits
// when it is a regular file.
[[nodiscard]] mode_t replacement_mode(const std::filesystem::path& target);

// Creates `path` exclusively (never through a link, never an existing file) with exactly
// `mode`, whatever the umask, writes every byte and flushes it to the device. On failure the
// file is removed again.
[[nodiscard]] Result write_new_file(const std::filesystem::path& path, std::span<const uint8_t> bytes, mode_t mode);

// write_new_file() of a temporary with the mode of a replacement of `target`, after removing
// whatever a killed saver left at the temporary's fixed name. The caller holds the target's
// DocumentLock.
[[nodiscard]] Result write_temp(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                std::span<const uint8_t> bytes);

// After a rename into the folder of `target`: flushes the folder; a failure is reported on one
// diagnostic line ("STORE_FOLDER_FLUSH_FAILED: ...") and otherwise ignored.
void flush_folder_after_rename(const std::filesystem::path& target);

// Creates `folder` with every missing ancestor, each 0700 whatever the umask; folders that
// exist keep their modes.
[[nodiscard]] Result create_folders(const std::filesystem::path& folder);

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

namespace testing {
// Tests only: while set, the folder flush after a rename into a folder for which the function
// answers an errno value other than 0 fails with that error.
using FlushFault = std::function<int(const std::filesystem::path& folder)>;
void set_folder_flush_fault(FlushFault fault);
}  // namespace testing

}  // namespace qev::atomic
