#pragma once
// A blocking lock around its data that poisons itself when a holder unwinds with an exception
// (a fatal error); taking a poisoned lock is itself a fatal error.
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "proto/fatal.hpp"

namespace qev {

template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), lock_(std::move(o.lock_)), unwinding_(o.unwinding_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ && std::uncaught_exceptions() > unwinding_) m_->poisoned_ = true;
    }
    T& operator*() { return m_->value_; }
    T* operator->() { return &m_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* m) : m_(m), lock_(m->mu_), unwinding_(std::uncaught_exceptions()) {}
    Mutex* m_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // `what` names the lock in the fatal error's message.
  Guard lock(const char* what = "lock") {
    Guard g(this);
    if (poisoned_) {
      g.m_ = nullptr;  // already poisoned; do not mark again
      fatal(std::string(what) + " poisoned: a holder ended with a fatal error");
    }
    return g;
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> l(mu_);
    return poisoned_;
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace qev
