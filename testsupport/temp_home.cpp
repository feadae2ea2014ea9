// Linked into every test program: the whole run sees QEV_HOME at a fresh temporary folder,
// removed when the program ends, so no test ever reads or writes a real user's data folder
// (a test that points QEV_HOME elsewhere puts this value back when it is done).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class TempHome {
 public:
  TempHome() : owner_(::getpid()) {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "qev-test-home-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("qev test home");
      std::_Exit(2);
    }
    path_ = tmpl;
    ::setenv("QEV_HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    // A forked child that ends normally must not take its parent's folder with it.
    if (::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

 private:
  pid_t owner_;
  std::filesystem::path path_;
};

const TempHome temp_home;

}  // namespace
