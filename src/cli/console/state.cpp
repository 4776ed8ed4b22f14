/*
 * Implements the console's per-line helpers: a UTF-8 aware word splitter, the argument vector, the
 * two error printers and the per-command environment. tokenize_console_line walks the line one
 * code point at a time through decode_at. This lets Unicode white space separate words while each
 * word keeps its original bytes. Both printers check the state's json flag: in JSON mode they
 * write an error envelope to the output sink, otherwise a "qel> " line to the error sink.
 */
#include "cli/console/state.hpp"

#include "cli/json_envelope.hpp"
#include "text/trim.hpp"

namespace qel::cli {

namespace {

// Decodes one code point of valid UTF-8 at `pos` (a stray byte reads as itself).
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    auto cont = [&](std::size_t i) -> char32_t {
        // The low six bits of the byte i places after pos, or 0 when that byte lies past the end;
        // continuation bytes are not otherwise checked.
        return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) & 0x3F : 0;
    };
    // An ASCII byte, or any lead byte in the last position, is taken alone with length 1.
    if (b0 < 0x80 || pos + 1 >= text.size()) {
        length = 1;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        return (char32_t(b0 & 0x1F) << 6) | cont(1);
    }
    // Three- and four-byte forms need all their bytes inside the text; otherwise control falls
    // through to the single-byte result below.
    if ((b0 & 0xF0) == 0xE0 && pos + 2 < text.size()) {
        length = 3;
        return (char32_t(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    }
    if ((b0 & 0xF8) == 0xF0 && pos + 3 < text.size()) {
        length = 4;
        return (char32_t(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    }
    length = 1;
    return b0;
}

}  // namespace

std::string_view trim_console_text(std::string_view text) { return text::trim_white_space(text); }

std::expected<std::vector<std::string>, ConsoleTokenizeError> tokenize_console_line(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    // Set once a word has begun, even with no bytes yet, so '' or "" yields an empty word.
    bool started = false;
    char quote = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = 1;
        const char32_t c = decode_at(text, pos, len);
        // The raw bytes of the code point, so words keep the input's encoding rather than a
        // re-encoding of c.
        const std::string_view bytes = text.substr(pos, len);
        pos += len;
        if (quote != 0) {
            // Inside quotes only the same quote character closes; white space and the other quote
            // character are kept as text.
            if (c == static_cast<char32_t>(quote)) {
                quote = 0;
            } else {
                word += bytes;
            }
        } else if (text::is_white_space(c)) {
            if (started) words.push_back(std::move(word));
            word.clear();
            started = false;
        } else if (c == '\'' || c == '"') {
            // The quote itself is dropped, so a"b c"d becomes the single word ab cd.
            quote = static_cast<char>(c);
            started = true;
        } else {
            word += bytes;
            started = true;
        }
    }
    // An open quote at the end fails the whole line, e.g. say "hi reports the quote '"'.
    if (quote != 0) return std::unexpected(ConsoleTokenizeError{quote});
    if (started) words.push_back(std::move(word));
    return words;
}

std::string join_words(const std::vector<std::string>& words, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += sep;
        out += words[i];
    }
    return out;
}

std::vector<std::string> build_console_argv(const std::vector<std::string>& words, bool json) {
    std::vector<std::string> argv;
    // Room for the program name and a possible added --json.
    argv.reserve(words.size() + 2);
    argv.emplace_back("qel-cli");
    bool has_json = false;
    for (const auto& w : words) {
        has_json = has_json || w == "--json";
        argv.push_back(w);
    }
    if (json && !has_json) argv.emplace_back("--json");
    return argv;
}

void print_console_error(const ConsoleState& state, ExitStatus status, std::string_view message) {
    if (state.json) {
        // JSON mode reports on the output sink, not the error sink, with the status as a number.
        print_error_envelope(state.ctx.out, static_cast<std::uint32_t>(status), message);
        return;
    }
    // Messages quote what was typed: on a terminal it must not drive it.
    std::string line = "qel> error: ";
    line += state.ctx.err.lines(message);
    line += '\n';
    state.ctx.err.write(line);
}

void print_console_usage(const ConsoleState& state, std::string_view message) {
    if (state.json) {
        print_error_envelope(state.ctx.out, static_cast<std::uint32_t>(ExitStatus::Usage), message);
        return;
    }
    std::string line = "qel> ";
    line += state.ctx.err.lines(message);
    line += '\n';
    state.ctx.err.write(line);
}

Environment command_environment(const ConsoleState& state) {
    // A copy, so the host overrides reach one command and never the context's shared environment.
    Environment env = state.ctx.env;
    if (state.rails_host) env.set("QEL_RAILS_HOST_OVERRIDE", *state.rails_host);
    if (state.ws_host) env.set("QEL_WS_HOST_OVERRIDE", *state.ws_host);
    return env;
}

}  // namespace qel::cli
