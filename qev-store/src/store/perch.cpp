#include "store/perch.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "proto/fatal.hpp"
#include "store/text.hpp"

namespace qev::perch {

namespace {

// A variable counts as set when it exists and holds valid UTF-8.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::filesystem::path join(const std::filesystem::path& base, std::string_view component) {
  const std::string& b = base.native();
  if (b.empty()) return std::filesystem::path(component);
  if (b.back() == '/') return std::filesystem::path(b + std::string(component));
  return std::filesystem::path(b + "/" + std::string(component));
}

std::filesystem::path default_data_home() {
  if (auto local = env("LOCALAPPDATA"); local && !local->empty()) return join(*local, "qev-core");
  // An empty USERPROFILE still applies and gives a relative path.
  if (auto profile = env("USERPROFILE")) return join(join(join(*profile, "AppData"), "Local"), "qev-core");
#ifdef _WIN32
  fatal("LOCALAPPDATA or USERPROFILE must be set on Windows");
#else
  // Where Linux users keep application data. A relative XDG_DATA_HOME is to be ignored.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return join(*xdg, "qev-core");
  if (auto home = env("HOME"); home && !home->empty()) return join(join(join(*home, ".local"), "share"), "qev-core");
  fatal(kNoDataFolder);
#endif
}

std::filesystem::path data_home() {
  if (auto home = env("QEV_HOME"); home && !home->empty()) return std::filesystem::path(*home);
  return default_data_home();
}

std::filesystem::path identity_dir() { return join(data_home(), "identity"); }
std::filesystem::path epoch_path() { return join(identity_dir(), "epoch"); }
std::filesystem::path roster_path() { return join(identity_dir(), "roster.json"); }
std::filesystem::path subnet_path() { return join(identity_dir(), "subnet.json"); }

}  // namespace qev::perch
