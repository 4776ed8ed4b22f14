#include "cli/console/loop.hpp"

#include "cli/console/line.hpp"
#include "cli/json_envelope.hpp"
#include "cli/secret_words.hpp"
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

// Standard input in blocks of BATCH_READER_CAPACITY bytes; a line longer than a block stays one line,
// and a line longer than tui::kMaxLineBytes is read to its end without being kept: no part of it
// comes back as a line.
class BatchReader {
public:
    enum class Kind { Line, NotUtf8, TooLong, CarriageReturn, End, Error };
    struct Result {
        Kind kind = Kind::End;
        std::string text;  // the line without its line feed, or the error
        std::uint64_t line_number = 0;  // Line, NotUtf8, TooLong and CarriageReturn: counted from 1
    };

    Result read_line() {
        for (;;) {
            tui::LineSplitter::Piece piece = lines_.next();
            if (piece.kind == tui::LineSplitter::Kind::More) {
                ssize_t n = -1;
                do {
                    n = ::read(STDIN_FILENO, block_.data(), block_.size());
                } while (n < 0 && errno == EINTR);
                if (n < 0) return {Kind::Error, std::strerror(errno)};
                if (n > 0) {
                    lines_.feed(std::string_view(block_.data(), static_cast<std::size_t>(n)));
                    continue;
                }
                piece = lines_.finish();
                if (piece.kind == tui::LineSplitter::Kind::End) return {Kind::End, {}};
            }
            if (piece.kind == tui::LineSplitter::Kind::TooLong) return checked({Kind::TooLong, {}});
            return checked({Kind::Line, std::move(piece.line)});
        }
    }

private:
    // The line is consumed either way, so a reader that goes on starts at the next one.
    Result checked(Result r) {
        r.line_number = ++line_count_;
        if (r.kind == Kind::Line && !text::is_valid_utf8(r.text)) {
            return {Kind::NotUtf8, "stream did not contain valid UTF-8", r.line_number};
        }
        if (r.kind == Kind::Line && tui::has_inner_carriage_return(r.text)) {
            return {Kind::CarriageReturn, {}, r.line_number};
        }
        return r;
    }

    tui::LineSplitter lines_;
    std::vector<char> block_ = std::vector<char>(BATCH_READER_CAPACITY);
    std::uint64_t line_count_ = 0;
};

std::string too_long_message(std::uint64_t line_number) {
    return "line " + std::to_string(line_number) + " longer than 1 MiB, skipped";
}

std::string carriage_return_message(std::uint64_t line_number) {
    return "line " + std::to_string(line_number) + " holds a carriage return (\\r) before its end, skipped";
}

// A mistyped password option (`--pass`, `--PASSWD`, `--pas`, `-pw`) with its value: the parser's
// refusal quotes the words, so such a line is not kept once it fails to parse.
bool carries_password_like_value(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view w = words[i];
        if (!is_password_like_option(w)) continue;
        if (i + 1 < words.size() || w.find('=') != std::string_view::npos) return true;
    }
    return false;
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

void tell_history_not_saved(const ConsoleState& state, const std::string& reason) {
    state.ctx.err.write(std::string(state.ctx.err.field("qel-cli console: history not saved: " + reason)) + "\n");
}

// A failed save leaves the old file whole and is told once a run; later saves still try, as the
// lines are kept in memory and the disk may have room again.
void save_history(const ConsoleState& state, tui::LineEditor& ed, const std::optional<std::filesystem::path>& path,
                  bool& failure_told) {
    if (!path) return;
    auto saved = ed.history().save(*path);
    if (saved || failure_told) return;
    failure_told = true;
    tell_history_not_saved(state, saved.error());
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
    auto history_path = console_history_path(state.ctx.env);
    if (!history_path) {
        state.ctx.err.write(
            "qel-cli console: history disabled (no $HOME and no $QEL_CONSOLE_HISTORY — cannot resolve history "
            "path)\n");
    } else {
        std::error_code ec;
        if (history_path->has_parent_path()) std::filesystem::create_directories(history_path->parent_path(), ec);
        // A missing file is the first run. A file that could not be read (not a regular file, too
        // large, unreadable) is left as it is: this run keeps its history in memory only.
        if (auto loaded = editor->history().load(*history_path); !loaded && !loaded.error().missing) {
            tell_history_not_saved(state, loaded.error().text);
            history_path.reset();
        }
    }
    if (!state.json) state.ctx.out.write("qel-cli console — type 'help' for commands, 'exit' to quit.\n");

    tui::LineEditor* ed = &*editor;
    bool save_failure_told = false;
    std::uint64_t lines_read = 0;
    for (;;) {
        ReadOutcome read = co_await read_on_pool(ed);
        if (read.panic) {
            report_console_failure(state, "readline task panicked: " + *read.panic);
            co_return ExitStatus::Failure;
        }
        if (read.result.status == tui::ReadStatus::Line || read.result.status == tui::ReadStatus::TooLong ||
            read.result.status == tui::ReadStatus::CarriageReturn) {
            ++lines_read;
        }
        switch (read.result.status) {
        case tui::ReadStatus::TooLong:
            report_console_failure(state, too_long_message(lines_read));
            state.last_exit_code = static_cast<std::uint32_t>(ExitStatus::Failure);
            break;
        case tui::ReadStatus::CarriageReturn:
            report_console_failure(state, carriage_return_message(lines_read));
            state.last_exit_code = static_cast<std::uint32_t>(ExitStatus::Failure);
            break;
        case tui::ReadStatus::Line: {
            const std::string_view trimmed = trim_console_text(read.result.line);
            // Saved at once: an interrupt while the command runs ends the process.
            if (history_keeps_line(state.ctx.commands, trimmed) && ed->history().add(std::string(trimmed))) {
                save_history(state, *ed, history_path, save_failure_told);
            }
            ConsoleLineResult r = co_await dispatch_console_line(state, std::move(read.result.line));
            if (r.exit_requested) {
                save_history(state, *ed, history_path, save_failure_told);
                co_return r.status;
            }
            break;
        }
        case tui::ReadStatus::Interrupted: break;
        case tui::ReadStatus::Eof:
            save_history(state, *ed, history_path, save_failure_told);
            co_return static_cast<ExitStatus>(state.last_exit_code);
        case tui::ReadStatus::Error:
            report_console_failure(state, "line editor error: " + read.result.error);
            save_history(state, *ed, history_path, save_failure_told);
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
        // A failed line, as a line that is not UTF-8 is.
        if (read.result.kind == BatchReader::Kind::TooLong || read.result.kind == BatchReader::Kind::CarriageReturn) {
            report_console_failure(state, read.result.kind == BatchReader::Kind::TooLong
                                              ? too_long_message(read.result.line_number)
                                              : carriage_return_message(read.result.line_number));
            batch_status = ExitStatus::Failure;
            if (continue_on_error) continue;
            std::fflush(stdout);
            co_return batch_status;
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
        if (is_secret_word(w)) return true;
        if (share_login && (w == "--url" || w.starts_with("--url="))) return true;
    }
    return false;
}

bool history_keeps_line(std::span<const CommandRow> commands, std::string_view trimmed_line) {
    if (trimmed_line.empty() || line_carries_secret(trimmed_line)) return false;
    const std::vector<std::string> words = console_words_of(trimmed_line);
    return !((carries_password_like_value(words) || holds_secret_option(words)) &&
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
