#include "cli/console/loop.hpp"

#include "cli/console/line.hpp"
#include "cli/json_envelope.hpp"
#include "text/utf8.hpp"
#include "runtime/blocking_pool.hpp"
#include "tui/line_editor.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace qel::cli {

namespace {

constexpr const char* kPrompt = "qel> ";

std::optional<std::string> env_text(const Environment& env, std::string_view name) {
    auto v = env.non_empty(name);
    if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
    return std::string(*v);
}

// Standard input in blocks of BATCH_READER_CAPACITY bytes; a line longer than a block stays one line.
class BatchReader {
public:
    enum class Kind { Line, NotUtf8, End, Error };
    struct Result {
        Kind kind = Kind::End;
        std::string text;  // the line with its line feed, or the error
        std::uint64_t line_number = 0;  // Line and NotUtf8: counted from 1
    };

    Result read_line() {
        for (;;) {
            const auto nl = buffer_.find('\n', scanned_);
            if (nl != std::string::npos) {
                Result r{Kind::Line, buffer_.substr(0, nl + 1)};
                buffer_.erase(0, nl + 1);
                scanned_ = 0;
                return checked(std::move(r));
            }
            scanned_ = buffer_.size();
            const std::size_t old = buffer_.size();
            buffer_.resize(old + BATCH_READER_CAPACITY);
            ssize_t n = -1;
            do {
                n = ::read(STDIN_FILENO, buffer_.data() + old, BATCH_READER_CAPACITY);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                const int err = errno;
                buffer_.resize(old);
                return {Kind::Error, std::strerror(err)};
            }
            buffer_.resize(old + static_cast<std::size_t>(n));
            if (n == 0) {
                if (buffer_.empty()) return {Kind::End, {}};
                Result r{Kind::Line, std::move(buffer_)};
                buffer_.clear();
                scanned_ = 0;
                return checked(std::move(r));
            }
        }
    }

private:
    // The line is consumed either way, so a reader that goes on starts at the next one.
    Result checked(Result r) {
        r.line_number = ++lines_;
        if (!text::is_valid_utf8(r.text)) return {Kind::NotUtf8, "stream did not contain valid UTF-8", r.line_number};
        return r;
    }

    std::string buffer_;
    std::size_t scanned_ = 0;
    std::uint64_t lines_ = 0;
};

// The value of an option word written "--name=value", else the word.
std::string_view option_value(std::string_view word) {
    if (word.starts_with('-')) {
        if (auto eq = word.find('='); eq != std::string_view::npos) return word.substr(eq + 1);
    }
    return word;
}

// "user:password@" in the authority of a URL, or of a host written without a scheme.
bool carries_url_password(std::string_view word) {
    std::string_view text = option_value(word);
    if (auto sep = text.find("://"); sep != std::string_view::npos) text.remove_prefix(sep + 3);
    const std::string_view authority = text.substr(0, text.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    return at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos;
}

// A mistyped password option (`--pass`, `--passwd`, `-pw`) with its value: the parser's refusal
// quotes the words, so such a line is not kept once it fails to parse.
bool carries_password_like_value(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view w = words[i];
        if (!w.starts_with("-p") && !w.starts_with("--pass")) continue;
        if (i + 1 < words.size() || w.find('=') != std::string_view::npos) return true;
    }
    return false;
}

bool is_secret_word(std::string_view word) {
    if (word.starts_with("--")) {
        const std::string_view name = word.substr(0, word.find('='));
        return name == "--password" || name == "--password-sha1" || name == "--token" || name == "--share-code";
    }
    // Short options: -p, -pVALUE, and -p inside a cluster of flags such as -kp.
    return word.size() >= 2 && word.front() == '-' && word.find('p') != std::string_view::npos;
}

// Blank-separated words, for a line whose quoting does not close.
std::vector<std::string> blank_split(std::string_view line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) != 0) ++i;
        const std::size_t start = i;
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) == 0) ++i;
        std::string word(line.substr(start, i - start));
        // Quote characters dropped, as the tokenizer would drop them.
        std::erase_if(word, [](char c) { return c == '\'' || c == '"'; });
        if (i > start) words.push_back(std::move(word));
    }
    return words;
}

// The console's words, blank-separated when the quoting does not close.
std::vector<std::string> console_words_of(std::string_view line) {
    auto words = tokenize_console_line(line);
    return words ? std::move(*words) : blank_split(line);
}

struct ReadOutcome {
    tui::ReadResult result;
    std::optional<std::string> panic;
};

// Errors are ignored: the console goes on without a saved history.
void save_history(tui::LineEditor& ed, const std::optional<std::filesystem::path>& path) {
    if (path) (void)ed.history().save(*path);
}

// Not coroutines: the job is built here and moved into the pool once (g++ 12 mishandles lambdas
// made inside a coroutine frame and moved out of it).
boost::asio::awaitable<ReadOutcome> read_on_pool(tui::LineEditor* ed) {
    return runtime::BlockingPool::shared().run([ed]() -> ReadOutcome {
        try {
            return {ed->read_line(kPrompt), std::nullopt};
        } catch (const std::exception& e) {
            return {{}, std::string(e.what())};
        } catch (...) {
            return {{}, std::string("unknown failure")};
        }
    });
}

}  // namespace

boost::asio::awaitable<ExitStatus> run_console_interactive(ConsoleState& state) {
    auto editor = tui::LineEditor::create(state.ctx.env.get("TERM").value_or(""), CONSOLE_HISTORY_MAX_ENTRIES);
    if (!editor) {
        report_console_failure(state, "failed to open line editor (" + editor.error() +
                                               "); try `qel-cli console --batch` for non-interactive use");
        co_return ExitStatus::Failure;
    }
    const auto history_path = console_history_path(state.ctx.env);
    if (!history_path) {
        state.ctx.err.write(
            "qel-cli console: history disabled (no $HOME and no $QEL_CONSOLE_HISTORY — cannot resolve history "
            "path)\n");
    } else {
        std::error_code ec;
        if (history_path->has_parent_path()) std::filesystem::create_directories(history_path->parent_path(), ec);
        // A refused file (not a regular file, too large, unreadable) is said once; a missing one is
        // the first run.
        if (auto loaded = editor->history().load(*history_path); !loaded && !loaded.error().missing) {
            state.ctx.err.write("qel-cli console: history not loaded (" + loaded.error().text +
                         "); starting with an empty history\n");
        }
    }
    if (!state.json) state.ctx.out.write("qel-cli console — type 'help' for commands, 'exit' to quit.\n");

    tui::LineEditor* ed = &*editor;
    for (;;) {
        ReadOutcome read = co_await read_on_pool(ed);
        if (read.panic) {
            report_console_failure(state, "readline task panicked: " + *read.panic);
            co_return ExitStatus::Failure;
        }
        switch (read.result.status) {
        case tui::ReadStatus::Line: {
            const std::string_view trimmed = trim_console_text(read.result.line);
            // Saved at once: an interrupt while the command runs ends the process.
            if (history_keeps_line(state.ctx.commands, trimmed) && ed->history().add(std::string(trimmed))) {
                save_history(*ed, history_path);
            }
            ConsoleLineResult r = co_await dispatch_console_line(state, std::move(read.result.line));
            if (r.exit_requested) {
                save_history(*ed, history_path);
                co_return r.status;
            }
            break;
        }
        case tui::ReadStatus::Interrupted: break;
        case tui::ReadStatus::Eof:
            save_history(*ed, history_path);
            co_return static_cast<ExitStatus>(state.last_exit_code);
        case tui::ReadStatus::Error:
            report_console_failure(state, "line editor error: " + read.result.error);
            save_history(*ed, history_path);
            co_return ExitStatus::Failure;
        }
    }
}

namespace {

struct BatchRead {
    BatchReader::Result result;
    std::optional<std::string> panic;
};

boost::asio::awaitable<BatchRead> read_on_pool(BatchReader* rd) {
    return runtime::BlockingPool::shared().run([rd]() -> BatchRead {
        try {
            return {rd->read_line(), std::nullopt};
        } catch (const std::exception& e) {
            return {{}, std::string(e.what())};
        } catch (...) {
            return {{}, std::string("unknown failure")};
        }
    });
}

}  // namespace

boost::asio::awaitable<ExitStatus> run_console_batch(ConsoleState& state, bool continue_on_error) {
    BatchReader reader;
    BatchReader* rd = &reader;
    ExitStatus batch_status = ExitStatus::Ok;
    for (;;) {
        BatchRead read = co_await read_on_pool(rd);
        if (read.panic) {
            report_console_failure(state, "stdin read: read task panicked: " + *read.panic);
            co_return ExitStatus::Failure;
        }
        if (read.result.kind == BatchReader::Kind::End) co_return batch_status;
        if (read.result.kind == BatchReader::Kind::NotUtf8 && continue_on_error) {
            report_console_failure(state, "stdin read: " + read.result.text + " (line " +
                                                   std::to_string(read.result.line_number) + ", skipped)");
            batch_status = ExitStatus::Failure;
            continue;
        }
        if (read.result.kind != BatchReader::Kind::Line) {
            report_console_failure(state, "stdin read: " + read.result.text);
            co_return ExitStatus::Failure;
        }
        const std::string_view trimmed = trim_console_text(read.result.text);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        ConsoleLineResult r = co_await dispatch_console_line(state, std::move(read.result.text));
        batch_status = r.status;
        if (r.exit_requested) co_return batch_status;
        if (batch_status != ExitStatus::Ok && !continue_on_error) {
            std::fflush(stdout);
            co_return batch_status;
        }
    }
}

std::optional<std::filesystem::path> console_history_path(const Environment& env) {
    if (auto v = env_text(env, "QEL_CONSOLE_HISTORY")) return std::filesystem::path(*v);
    if (auto home = env_text(env, "HOME")) return std::filesystem::path(*home) / ".config" / "qel" / "console_history";
    return std::nullopt;
}

bool line_carries_secret(std::string_view line) {
    const std::vector<std::string> list = console_words_of(line);
    // The share link carries the share code.
    const bool share_login = !list.empty() && list.front() == "share-login";
    for (const auto& w : list) {
        if (is_secret_word(w) || carries_url_password(w)) return true;
        if (share_login && (w == "--url" || w.starts_with("--url="))) return true;
    }
    return false;
}

bool history_keeps_line(std::span<const CommandRow> commands, std::string_view trimmed_line) {
    if (trimmed_line.empty() || line_carries_secret(trimmed_line)) return false;
    return !(carries_password_like_value(console_words_of(trimmed_line)) &&
             console_line_fails_to_parse(commands, trimmed_line));
}

void report_console_failure(const ConsoleState& state, std::string_view message) {
    if (state.json) {
        print_error_envelope(state.ctx.out, static_cast<std::uint32_t>(ExitStatus::Failure), message);
        return;
    }
    state.ctx.err.write("qel-cli console: " + std::string(message) + "\n");
}

}  // namespace qel::cli
