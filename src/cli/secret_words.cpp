#include "cli/secret_words.hpp"

#include "text/ascii.hpp"
#include "text/percent.hpp"
#include "text/trim.hpp"

#include <algorithm>
#include <optional>

namespace qel::cli {

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = text::ascii_lower(c);
    return out;
}

// "--name" of a word written "--name=value".
std::string_view option_name(std::string_view word) { return word.substr(0, word.find('=')); }

// The value of an option word written "--name=value", else the word.
std::string_view option_value(std::string_view word) {
    if (word.starts_with('-')) {
        if (auto eq = word.find('='); eq != std::string_view::npos) return word.substr(eq + 1);
    }
    return word;
}

bool is_short_cluster(std::string_view word) { return word.size() >= 2 && word[0] == '-' && word[1] != '-'; }

// The user part of a URL, or of a host written without a scheme: what stands before the last '@'
// of the authority.
std::optional<std::string_view> url_userinfo(std::string_view word) {
    std::string_view text = option_value(word);
    if (auto sep = text.find("://"); sep != std::string_view::npos) text.remove_prefix(sep + 3);
    const std::string_view authority = text.substr(0, text.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return authority.substr(0, at);
}

// A user part that names a password: a ':' once its escapes are decoded.
bool userinfo_has_password(std::string_view userinfo) {
    return text::percent_decode(userinfo).find(':') != std::string::npos;
}

bool is_secret_option(std::string_view word) {
    if (word.starts_with("--")) {
        // A shortened spelling is the option to the user who typed it, whatever the parser makes of
        // it; two letters are not enough (`--to` is another option).
        const std::string name = lower_ascii(option_name(word)).substr(2);
        if (name.size() < 3) return false;
        for (std::string_view full : {"password", "password-sha1", "token", "share-code"}) {
            if (full.starts_with(name)) return true;
        }
        return false;
    }
    // Short options: -p, -pVALUE, -P, and p inside a cluster of flags such as -kp.
    return is_short_cluster(word) && lower_ascii(word).find('p') != std::string::npos;
}

bool is_boundary(char c) {
    return text::is_ascii_space(c) || std::string_view("'\"`=,:;()[]{}<>").find(c) != std::string_view::npos;
}

void replace_all(std::string& text, std::string_view value, bool whole_words_only) {
    static constexpr std::string_view kShown = "<redacted>";
    for (std::size_t pos = 0; (pos = text.find(value, pos)) != std::string::npos;) {
        const std::size_t end = pos + value.size();
        const bool bounded = (pos == 0 || is_boundary(text[pos - 1])) && (end == text.size() || is_boundary(text[end]));
        if (whole_words_only && !bounded) {
            ++pos;
            continue;
        }
        text.replace(pos, value.size(), kShown);
        pos += kShown.size();
    }
}

}  // namespace

bool is_secret_word(std::string_view word) {
    if (is_secret_option(word)) return true;
    const auto userinfo = url_userinfo(word);
    return userinfo && userinfo_has_password(*userinfo);
}

bool is_password_like_option(std::string_view word) {
    const std::string name = lower_ascii(option_name(word));
    if (name.starts_with("--")) {
        return name.starts_with("--pass") || (name.size() >= 3 && std::string_view("--password").starts_with(name));
    }
    return name.starts_with("-p");
}

std::vector<std::string> secret_values(const std::vector<std::string>& words) {
    std::vector<std::string> values;
    auto keep = [&](std::string_view v) {
        if (!v.empty()) values.emplace_back(v);
    };
    const bool share_login = !words.empty() && words.front() == "share-login";
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view w = words[i];
        const bool link = share_login && option_name(w) == "--url";
        if (w.starts_with('-') && (is_secret_option(w) || is_password_like_option(w) || link)) {
            std::string_view rest;
            if (w.starts_with("--")) {
                if (auto eq = w.find('='); eq != std::string_view::npos) rest = w.substr(eq + 1);
            } else {
                const auto p = lower_ascii(w).find('p');
                if (p != std::string::npos) rest = w.substr(p + 1);
            }
            if (!rest.empty()) {
                keep(rest);
            } else if (i + 1 < words.size()) {
                keep(words[i + 1]);
            }
        }
        if (auto userinfo = url_userinfo(w); userinfo && userinfo_has_password(*userinfo)) keep(*userinfo);
    }
    return values;
}

std::string redact_secret_values(std::string text, std::vector<std::string> values) {
    // Longer values first, so that one holding another is shown whole as redacted.
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& v : values) replace_all(text, v, v.size() < 4);
    return text;
}

}  // namespace qel::cli
