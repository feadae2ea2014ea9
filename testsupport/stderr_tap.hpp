#pragma once
// Standard error redirected into an unnamed temporary file that a test reads while the hosts
// write their diagnostic lines to it. Each tap has its own file, so taps never share one.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qev::tap {

class StderrTap {
 public:
  // Lines starting with `skip` are left out of everything the tap returns (every started host
  // also runs the rendezvous advertiser, whose lines most pairing tests do not look at).
  explicit StderrTap(std::string skip = {}) : skip_(std::move(skip)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qev-stderr-XXXXXX").string();
    fd_ = ::mkstemp(tmpl.data());
    if (fd_ < 0) throw std::runtime_error("stderr tap: " + std::string(std::strerror(errno)));
    ::unlink(tmpl.c_str());
    saved_ = ::dup(2);
    if (saved_ < 0 || ::dup2(fd_, 2) < 0) {
      const int e = errno;
      if (saved_ >= 0) ::close(saved_);
      ::close(fd_);
      throw std::runtime_error("stderr tap: " + std::string(std::strerror(e)));
    }
  }
  StderrTap(const StderrTap&) = delete;
  StderrTap& operator=(const StderrTap&) = delete;
  ~StderrTap() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(fd_);
  }

  // Everything written so far, without the skipped lines.
  std::string text() const {
    std::string all;
    char buf[4096];
    for (off_t off = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      off += n;
    }
    if (skip_.empty()) return all;
    std::string out;
    for (size_t pos = 0; pos < all.size();) {
      size_t end = all.find('\n', pos);
      end = end == std::string::npos ? all.size() : end + 1;
      if (all.compare(pos, skip_.size(), skip_) != 0) out.append(all, pos, end - pos);
      pos = end;
    }
    return out;
  }

  // The whole lines of text() that start with "<key>:"; a line counts once its line feed is in.
  std::vector<std::string> lines(std::string_view key) const {
    std::vector<std::string> out;
    const std::string all = text();
    const std::string prefix = std::string(key) + ":";
    for (size_t pos = 0; pos < all.size();) {
      const size_t end = all.find('\n', pos);
      if (end == std::string::npos) break;
      std::string line = all.substr(pos, end - pos);
      if (line.starts_with(prefix)) out.push_back(std::move(line));
      pos = end + 1;
    }
    return out;
  }

  // Waits (up to 20 s) until text() holds `needle` `times` times; the whole text either way.
  std::string wait_for(std::string_view needle, size_t times = 1) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::string t = text();
      size_t n = 0;
      for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
      if (n >= times || std::chrono::steady_clock::now() >= until) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  std::string skip_;
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace qev::tap
