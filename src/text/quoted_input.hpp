#pragma once
// What a user typed, quoted back in an error message: cut to a length a reader takes in, so that a
// pasted megabyte is not echoed whole.

#include <cstddef>
#include <string>
#include <string_view>

namespace qel::text {

inline constexpr std::size_t kMaxQuotedChars = 200;

// The first `max_chars` characters of `input` followed by "…" when it is longer; else the input.
// Characters are counted as next_code_point reads them, and a cut never splits one.
std::string cut_quoted_input(std::string_view input, std::size_t max_chars = kMaxQuotedChars);

// A message that quotes what was typed in places it does not mark (a parser's refusal): each run of
// non-blank characters cut as cut_quoted_input cuts, and the whole cut after twice that many
// characters.
std::string cut_quoted_message(std::string_view message);

}  // namespace qel::text
