/*
 * Tests qev::Mutex. A guard gives the value, and a holder ending with a FatalError poisons the
 * lock. Taking a poisoned lock throws a FatalError naming the lock. Normal release, moved guards
 * and locks taken during an unrelated unwind do not poison.
 */
#include "proto/sync.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proto/fatal.hpp"

TEST(Mutex, GuardGivesTheValue) {
  qev::Mutex<std::vector<int>> m({1, 2});
  {
    auto g = m.lock("list");
    g->push_back(3);
  }
  EXPECT_EQ(*m.lock("list"), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(m.is_poisoned());
}

// The holder catches the error itself, but its guard is destroyed while that error unwinds, so it
// sees more uncaught exceptions than at lock time.
TEST(Mutex, FatalErrorInAHolderPoisonsIt) {
  qev::Mutex<int> m(7);
  std::thread holder([&] {
    try {
      auto g = m.lock("roster");
      *g = 8;
      qev::fatal("broken invariant");
    } catch (const qev::FatalError&) {
    }
  });
  holder.join();
  EXPECT_TRUE(m.is_poisoned());
  try {
    (void)m.lock("roster");
    FAIL() << "expected a fatal error";
  } catch (const qev::FatalError& e) {
    EXPECT_NE(std::string(e.what()).find("roster"), std::string::npos) << e.what();
  }
  // Still poisoned, and the failed lock released the underlying mutex.
  EXPECT_THROW((void)m.lock("roster"), qev::FatalError);
  EXPECT_TRUE(m.is_poisoned());
}

TEST(Mutex, NormalReleaseAndMovesDoNotPoison) {
  qev::Mutex<int> m;
  {
    auto g = m.lock();
    // The move nulls the source guard, so only the guard that is actually released can mark the
    // lock.
    auto moved = std::move(g);
    *moved = 1;
  }
  EXPECT_FALSE(m.is_poisoned());
  // A lock taken and released while another exception is already unwinding is not poisoned.
  struct Taker {
    qev::Mutex<int>* m;
    // Runs during the runtime_error's unwind: one uncaught exception both at lock and at release,
    // so the counts match and nothing is marked.
    ~Taker() { auto g = m->lock(); ++*g; }
  };
  try {
    Taker t{&m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
  // 1 from the moved guard plus 1 from Taker.
  EXPECT_EQ(*m.lock(), 2);
}
