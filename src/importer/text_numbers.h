// Words and numbers of model files written as text, read as Python reads
// them: numbers correctly rounded, so every reader gets the same doubles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace VelImport {

// Python's whitespace in the ASCII range.
bool IsSpace(char c);

// The words of a line, split at whitespace, into `words` (cleared first).
void Words(std::string_view line, std::vector<std::string_view>& words);

// The text without whitespace at either end.
std::string_view Trimmed(std::string_view text);

// A decimal number as Python's float() reads it; false if it is none.
bool ParseDouble(std::string_view word, double& out);

// An integer as Python's int() reads it (out-of-range values saturate far
// beyond any index); false if it is none.
bool ParseIndex(std::string_view word, int64_t& out);

// Words from..to-1 (as far as there are any), joined by single spaces.
std::string Joined(std::vector<std::string_view> const& words, std::size_t from, std::size_t to);

}  // namespace VelImport
