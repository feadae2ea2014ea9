#pragma once
// Broken invariants end the running operation with a FatalError; never abort().
#include <stdexcept>
#include <string>

namespace qev {

class FatalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void fatal(const std::string& message);

}  // namespace qev
