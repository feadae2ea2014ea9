#pragma once
// Diagnostic lines on standard error: built whole and written with one write(2), so lines
// from many threads never interleave.
#include <string_view>

namespace qev::diag {

// Writes `line` followed by a line feed.
void line(std::string_view line);

// "KEY: text" (space after the colon) and "KEY:text" (none).
void keyed(std::string_view key, std::string_view text);
void keyed_tight(std::string_view key, std::string_view text);

}  // namespace qev::diag
