#pragma once
// The data folder and the paths of the identity folder's files. Everything is computed afresh
// from the environment on every call; nothing here creates a folder.
#include <filesystem>
#include <string_view>

namespace qev::perch {

// `base` joined with `component` after one separator; none is added when `base` already ends
// in one, and an empty base gives the component alone.
[[nodiscard]] std::filesystem::path join(const std::filesystem::path& base, std::string_view component);

#ifndef _WIN32
// The fatal error's text when no variable names a data folder on this platform.
inline constexpr const char* kNoDataFolder =
    "no data folder: set QEV_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME (absolute) or HOME";
#endif

// QEV_HOME when set and not empty, else default_data_home(). Fatal error when no rule applies.
[[nodiscard]] std::filesystem::path data_home();
// The rules without QEV_HOME: LOCALAPPDATA/qev-core, else USERPROFILE/AppData/Local/qev-core;
// on Linux then XDG_DATA_HOME/qev-core (absolute values only), else
// HOME/.local/share/qev-core.
[[nodiscard]] std::filesystem::path default_data_home();

[[nodiscard]] std::filesystem::path identity_dir();
[[nodiscard]] std::filesystem::path epoch_path();
[[nodiscard]] std::filesystem::path roster_path();
[[nodiscard]] std::filesystem::path subnet_path();

}  // namespace qev::perch
