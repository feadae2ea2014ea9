#include "store/filelock.hpp"

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

namespace qev::filelock {

struct Guard::Entry {
  std::mutex mu;
  int users = 0;
  std::pair<Space, std::string> key;
};

namespace {

std::mutex& table_mu() {
  static std::mutex mu;
  return mu;
}

std::map<std::pair<Space, std::string>, Guard::Entry*>& table() {
  static auto* t = new std::map<std::pair<Space, std::string>, Guard::Entry*>();  // outlives every saver
  return *t;
}

}  // namespace

std::string key_of(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(path, ec);
  if (!ec) return canonical.string();
  auto absolute = std::filesystem::absolute(path, ec);
  if (!ec) return absolute.lexically_normal().string();
  return path.lexically_normal().string();
}

Guard::Guard(Space space, const std::filesystem::path& path) {
  auto key = std::make_pair(space, key_of(path));
  {
    std::lock_guard<std::mutex> l(table_mu());
    auto& slot = table()[key];
    if (slot == nullptr) {
      slot = new Entry();
      slot->key = key;
    }
    ++slot->users;
    entry_ = slot;
  }
  entry_->mu.lock();
}

Guard::~Guard() {
  entry_->mu.unlock();
  std::lock_guard<std::mutex> l(table_mu());
  if (--entry_->users == 0) {
    table().erase(entry_->key);
    delete entry_;
  }
}

}  // namespace qev::filelock
