#pragma once
// Fixtures shared by the store tests: a fresh temporary folder, whole-file reads and writes,
// and QEV_HOME pointed at a folder for one scope.
#include <stdlib.h>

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

inline void spit(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

}  // namespace qev::store_test
