/*
 * Reports a broken invariant by throwing FatalError with the message.
 */
#include "proto/fatal.hpp"

namespace qev {

void fatal(const std::string& message) { throw FatalError(message); }

}  // namespace qev
