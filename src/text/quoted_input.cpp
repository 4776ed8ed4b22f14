/*
 * Cuts what a user typed before it is echoed back. Characters are counted with next_code_point,
 * and each blank-separated run of a message is cut on its own before the whole message is capped.
 */
#include "text/quoted_input.hpp"

#include "text/trim.hpp"
#include "text/utf8.hpp"

namespace qel::text {

std::string cut_quoted_input(std::string_view input, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < max_chars && pos < input.size(); ++n) (void)next_code_point(input, pos);
    // When pos reaches the end, the input has at most max_chars characters and is returned without
    // "…", for example exactly 200.
    if (pos >= input.size()) return std::string(input);
    std::string out(input.substr(0, pos));
    out += "…";
    return out;
}

std::string cut_quoted_message(std::string_view message) {
    std::string out;
    for (std::size_t pos = 0; pos < message.size();) {
        if (is_ascii_space(message[pos])) {
            out += message[pos++];
            continue;
        }
        std::size_t end = pos;
        while (end < message.size() && !is_ascii_space(message[end])) ++end;
        out += cut_quoted_input(message.substr(pos, end - pos));
        pos = end;
    }
    // With the default of 200, the whole message is capped at 400 characters, and each "…" added
    // per run counts toward that cap.
    return cut_quoted_input(out, 2 * kMaxQuotedChars);
}

}  // namespace qel::text
