#pragma once
// Secrets in what a user types: the values of password, token and share-code options in any
// spelling the parser might be handed (any letter case, a prefix of the option, a cluster of short
// flags holding -p or -P, a value after '='), and passwords in a URL's user part, percent-encoded
// or not. The console keeps no history line that carries one, and parser errors that quote the
// words show them as <redacted>.

#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

// A word that always carries a secret: --password, --password-sha1, --token, --share-code or a
// prefix of one of at least three letters (`--tok`, `--sha`; any case, with or without "=value"),
// a short option cluster holding p or P, or a URL (or host) whose user part, percent-decoded,
// holds a password ("user:password@").
bool is_secret_word(std::string_view word);

// Whether the words hold a secret option: one of is_secret_word's options, or --token-stdin in the
// same spellings (a flag, but the token is easily typed after it by mistake).
bool holds_secret_option(const std::vector<std::string>& words);

// A word naming an option that may be a mistyped password option: one beginning with -p or --pass,
// or a prefix of --password, in any case. Such a word is a secret only when the parser refuses the
// line, since the refusal quotes the words.
bool is_password_like_option(std::string_view word);

// The values the words carry for secret or password-like options (the rest of the word after
// '=', or after the p of a short cluster, else the next word), and the user parts of URLs with a
// password.
std::vector<std::string> secret_values(const std::vector<std::string>& words);

// The words the parser could not place (`unplaced`) that its refusal shows as <redacted>: all of
// them but the spellings of secret and password-like options, when the words hold a secret option
// (`set-token --token-stdin S`: S is likely the token); else none.
std::vector<std::string> unplaced_secret_words(const std::vector<std::string>& words,
                                               std::vector<std::string> unplaced);

// `text` with each of `values` (secret_values of the words it quotes) shown as <redacted>: where it
// stands as a word of the text (between blanks, quotes or punctuation), and anywhere when it is
// four bytes or longer. Values that overlap or touch are shown as one <redacted>. The cost is the
// text's length and the values' total, however many values there are.
std::string redact_secret_values(std::string text, std::vector<std::string> values);

}  // namespace qel::cli
