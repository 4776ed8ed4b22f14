#include "cli/secret_words.hpp"

#include "text/ascii.hpp"
#include "text/percent.hpp"
#include "text/trim.hpp"
#include "text/url_userinfo.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <unordered_set>
#include <utility>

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

// The user part of a URL or host, alone or as an option's "=value".
std::optional<std::string_view> url_userinfo(std::string_view word) { return text::url_userinfo(option_value(word)); }

// A user part that names a password: a ':' once its escapes are decoded.
bool userinfo_has_password(std::string_view userinfo) {
    return text::percent_decode(userinfo).find(':') != std::string::npos;
}

// A long option word spelling one of `options` (without their "--"): in any case, with or without
// "=value", or shortened to three letters or more.
bool spells_long_option(std::string_view word, std::initializer_list<std::string_view> options) {
    if (!word.starts_with("--")) return false;
    // A shortened spelling is the option to the user who typed it, whatever the parser makes of it;
    // two letters are not enough (`--to` is another option).
    const std::string name = lower_ascii(option_name(word)).substr(2);
    if (name.size() < 3) return false;
    return std::any_of(options.begin(), options.end(), [&](std::string_view full) { return full.starts_with(name); });
}

bool is_secret_option(std::string_view word) {
    if (word.starts_with("--")) return spells_long_option(word, {"password", "password-sha1", "token", "share-code"});
    // Short options: -p, -pVALUE, -P, and p inside a cluster of flags such as -kp.
    return is_short_cluster(word) && lower_ascii(word).find('p') != std::string::npos;
}

bool is_boundary(char c) {
    return text::is_ascii_space(c) || std::string_view("'\"`=,:;()[]{}<>").find(c) != std::string_view::npos;
}

// A value this short hides only where it stands as a word: anywhere, it would garble the text.
constexpr std::size_t kMinHiddenAnywhere = 4;

// Where any of many values ends in a text, found in one pass over it: an automaton over the values
// (Aho-Corasick), so the cost is the text's length and the values' total, however many there are.
class ValueFinder {
public:
    explicit ValueFinder(std::vector<std::string_view> values) {
        std::sort(values.begin(), values.end());
        values.erase(std::unique(values.begin(), values.end()), values.end());
        // The trie: sorted values share the nodes of the prefix they have in common with the last one.
        nodes_.emplace_back();
        std::vector<std::uint32_t> path = {0};  // the last value's nodes, by depth
        std::string_view last;
        for (std::string_view v : values) {
            std::size_t common = 0;
            while (common < last.size() && common < v.size() && last[common] == v[common]) ++common;
            path.resize(common + 1);
            for (std::size_t d = common; d < v.size(); ++d) {
                const auto id = static_cast<std::uint32_t>(nodes_.size());
                nodes_.emplace_back();
                edges_.emplace_back(key(path.back(), v[d]), id);
                path.push_back(id);
            }
            nodes_[path.back()].longest = static_cast<std::uint32_t>(v.size());
            last = v;
        }
        std::sort(edges_.begin(), edges_.end());
        // Failure links breadth first: a node's link is shallower, so it is complete when needed.
        std::vector<std::uint32_t> queue = {0};
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const std::uint32_t u = queue[q];
            auto e = std::lower_bound(edges_.begin(), edges_.end(), Edge{key(u, 0), 0});
            for (; e != edges_.end() && (e->first >> 8) == u; ++e) {
                const std::uint32_t v = e->second;
                if (u != 0) nodes_[v].fail = step(nodes_[u].fail, static_cast<char>(e->first & 0xff));
                if (nodes_[v].longest == 0) nodes_[v].longest = nodes_[nodes_[v].fail].longest;
                queue.push_back(v);
            }
        }
    }

    // Calls found(end, length) for the longest value ending at each `end` (exclusive) where one does.
    template <typename Found>
    void scan(std::string_view text, Found found) const {
        std::uint32_t state = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            state = step(state, text[i]);
            if (nodes_[state].longest != 0) found(i + 1, std::size_t{nodes_[state].longest});
        }
    }

private:
    using Edge = std::pair<std::uint64_t, std::uint32_t>;  // (parent, byte) and the child
    struct Node {
        std::uint32_t fail = 0;     // the longest proper suffix of this node's text that is a node
        std::uint32_t longest = 0;  // the longest value that is a suffix of this node's text, or 0
    };

    static std::uint64_t key(std::uint32_t node, char c) {
        return (std::uint64_t{node} << 8) | static_cast<unsigned char>(c);
    }

    // The node reached from `state` by `c`, falling back along the failure links.
    std::uint32_t step(std::uint32_t state, char c) const {
        for (;;) {
            const auto e = std::lower_bound(edges_.begin(), edges_.end(), Edge{key(state, c), 0});
            if (e != edges_.end() && e->first == key(state, c)) return e->second;
            if (state == 0) return 0;
            state = nodes_[state].fail;
        }
    }

    std::vector<Node> nodes_;
    std::vector<Edge> edges_;  // sorted
};

}  // namespace

bool is_secret_word(std::string_view word) {
    if (is_secret_option(word)) return true;
    const auto userinfo = url_userinfo(word);
    return userinfo && userinfo_has_password(*userinfo);
}

bool holds_secret_option(const std::vector<std::string>& words) {
    return std::any_of(words.begin(), words.end(), [](std::string_view w) {
        return is_secret_option(w) || spells_long_option(w, {"token-stdin"});
    });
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

std::vector<std::string> unplaced_secret_words(const std::vector<std::string>& words,
                                               std::vector<std::string> unplaced) {
    if (!holds_secret_option(words)) return {};
    // An option's own spelling is no secret: its value is hidden as secret_values finds it.
    std::erase_if(unplaced, [](std::string_view w) {
        return is_secret_option(w) || is_password_like_option(w) || spells_long_option(w, {"token-stdin"});
    });
    return unplaced;
}

std::string redact_secret_values(std::string text, std::vector<std::string> values) {
    static constexpr std::string_view kShown = "<redacted>";
    // Every byte where a value stands is marked first, so a value inside or across another is
    // hidden whole, and each run of marked bytes is shown once as <redacted>.
    std::vector<std::string_view> anywhere;
    std::vector<std::string_view> as_word;
    for (const auto& v : values) {
        if (!v.empty()) (v.size() < kMinHiddenAnywhere ? as_word : anywhere).emplace_back(v);
    }
    std::vector<int> opened(text.size() + 1, 0);
    ValueFinder(std::move(anywhere)).scan(text, [&](std::size_t end, std::size_t length) {
        ++opened[end - length];
        --opened[end];
    });
    std::vector<bool> hidden(text.size());
    int open = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        open += opened[i];
        hidden[i] = open > 0;
    }
    // A short value stands as a word between boundaries, a hidden byte being one; longer ones first.
    const std::unordered_set<std::string_view> words(as_word.begin(), as_word.end());
    auto boundary = [&](std::size_t i) { return i >= text.size() || hidden[i] || is_boundary(text[i]); };
    for (std::size_t length = kMinHiddenAnywhere - 1; length > 0 && !words.empty(); --length) {
        for (std::size_t pos = 0; pos + length <= text.size(); ++pos) {
            if ((pos == 0 || boundary(pos - 1)) && boundary(pos + length) &&
                words.contains(std::string_view(text).substr(pos, length))) {
                std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(pos),
                          hidden.begin() + static_cast<std::ptrdiff_t>(pos + length), true);
            }
        }
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!hidden[i]) {
            out += text[i++];
            continue;
        }
        out += kShown;
        while (i < text.size() && hidden[i]) ++i;
    }
    return out;
}

}  // namespace qel::cli
