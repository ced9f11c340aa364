/*
 * Splits lines into words and turns words into numbers with std::from_chars, which ignores the
 * locale. Both parsers go through one helper that demands the whole word, then put a fixed value
 * in place of an out-of-range result, so false means only that the word is no number. The words
 * are views, valid only as long as the text they were cut from.
 */
#include "importer/text_numbers.h"

#include <charconv>
#include <climits>
#include <cmath>

namespace VelImport {

namespace {

// from_chars takes no leading '+', so it is cut: +5 becomes 5, while +-5 keeps its plus and fails.
std::string_view Unsigned(std::string_view word)
{
    if (!word.empty() && word[0] == '+' && (word.size() == 1 || word[1] != '-')) word.remove_prefix(1);
    return word;
}

// from_chars over the whole word (a leading '+' allowed, as in Python):
// invalid_argument unless every character is part of the number.
template <typename T>
std::errc FromWholeWord(std::string_view word, T& out)
{
    word = Unsigned(word);
    if (word.empty()) return std::errc::invalid_argument;
    char const* end = word.data() + word.size();
    auto [stop, ec] = std::from_chars(word.data(), end, out);
    // For 1.5x parsing stops at the x, so the word is rejected; a range error passes through only
    // when the whole word was a number.
    return stop == end ? ec : std::errc::invalid_argument;
}

}  // namespace

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || (c >= '\x1c' && c <= '\x1f');
}

void Words(std::string_view line, std::vector<std::string_view>& words)
{
    words.clear();
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsSpace(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !IsSpace(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

bool ParseDouble(std::string_view word, double& out)
{
    std::errc const ec = FromWholeWord(word, out);
    if (ec == std::errc::result_out_of_range) {
        // Beyond a double: infinity, or zero for a tiny value, as Python has it.
        word = Unsigned(word);
        // from_chars leaves out untouched here, so the value is built by hand: 1e-400 gives 0 and
        // -1e400 minus infinity.
        std::size_t e = word.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < word.size() && word[e + 1] == '-';
        out = std::copysign(tiny ? 0.0 : HUGE_VAL, word[0] == '-' ? -1.0 : 1.0);
        return true;
    }
    return ec == std::errc();
}

bool ParseIndex(std::string_view word, int64_t& out)
{
    std::errc const ec = FromWholeWord(word, out);
    if (ec == std::errc::result_out_of_range) {
        // Half the range leaves room to add an offset without overflow.
        out = Unsigned(word)[0] == '-' ? INT64_MIN / 2 : INT64_MAX / 2;  // names nothing either way
        return true;
    }
    return ec == std::errc();
}

std::string Joined(std::vector<std::string_view> const& words, std::size_t from, std::size_t to)
{
    std::string text;
    for (std::size_t i = from; i < to && i < words.size(); ++i) {
        if (i > from) text += ' ';
        text.append(words[i]);
    }
    return text;
}

}  // namespace VelImport
