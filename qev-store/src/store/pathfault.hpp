#pragma once
// A fault that tests inject into one file operation of the store, process-wide: a function
// answering the errno value a path should fail with, 0 for none. Costs one atomic load when
// unset.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>

namespace qev::store_fault {

class PathFault {
 public:
  using Fn = std::function<int(const std::filesystem::path&)>;

  void set(Fn f) {
    std::lock_guard<std::mutex> l(mu_);
    fn_ = std::move(f);
    set_.store(static_cast<bool>(fn_), std::memory_order_release);
  }

  [[nodiscard]] int at(const std::filesystem::path& path) {
    if (!set_.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> l(mu_);
    return fn_ ? fn_(path) : 0;
  }

 private:
  std::mutex mu_;
  Fn fn_;
  std::atomic<bool> set_{false};
};

}  // namespace qev::store_fault
