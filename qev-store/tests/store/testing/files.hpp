#pragma once
// Fixtures shared by the store tests: a fresh temporary folder, whole-file reads and writes,
// a folder's names, a path's mode, and QEV_HOME pointed at a folder for one scope.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace qev::store_test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qev-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets QEV_HOME and puts back what was there before.
class ScopedHome {
 public:
  explicit ScopedHome(const std::filesystem::path& home) {
    if (const char* old = ::getenv("QEV_HOME")) saved_ = old;
    ::setenv("QEV_HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (saved_) {
      ::setenv("QEV_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("QEV_HOME");
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  std::optional<std::string> saved_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The permission bits of the path itself (a link's own); 0 when it is missing.
inline mode_t mode_of(const std::filesystem::path& p) {
  struct ::stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline void spit(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

}  // namespace qev::store_test
