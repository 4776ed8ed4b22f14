#include "cli/command_line.hpp"

#include "cli/secret_words.hpp"

#include <exception>
#include <optional>
#include <variant>

namespace qel::cli {

namespace {

// The status of a line the parser refuses, and of help shown in place of an error (2, as the
// parser's own convention has it; it shares the number with AuthRequired by chance).
constexpr ExitStatus kParserRefused = static_cast<ExitStatus>(2);

// The line parsed and filled, or the status it ended with after its text was written.
std::variant<FilledCommand, ExitStatus> prepare(std::vector<std::string> words, Sink& out, Sink& err,
                                                std::span<const CommandRow> commands) {
    std::vector<std::string> secrets = secret_values(words);
    auto grammar = Cli::define_command(Grammar::wants_long_help(words), commands);
    ParseOutcome outcome = grammar->parse(std::move(words));
    switch (outcome.kind) {
        case ParseOutcome::Kind::Help:
            (outcome.to_stderr ? err : out).write(outcome.text);
            return outcome.to_stderr ? kParserRefused : ExitStatus::Ok;
        case ParseOutcome::Kind::Version:
            out.write(outcome.text);
            return ExitStatus::Ok;
        case ParseOutcome::Kind::Error:
            // The refusal quotes the words: on a terminal they must not drive it.
            err.write(err.lines(outcome.text));
            return kParserRefused;
        case ParseOutcome::Kind::Parsed: break;
    }
    auto filled = Cli::from_parsed(*outcome.command, commands);
    if (!filled) {
        err.write(err.lines("error: " + shown_fill_error(filled.error(), std::move(secrets)) + "\n"));
        return kParserRefused;
    }
    return std::move(*filled);
}

}  // namespace

boost::asio::awaitable<ExitStatus> run_command_line(std::vector<std::string> words, Sink& out, Sink& err,
                                                    const Environment& env, std::span<const CommandRow> commands) {
    auto prepared = prepare(std::move(words), out, err, commands);
    if (auto* status = std::get_if<ExitStatus>(&prepared)) co_return out.finish("", *status, err);
    FilledCommand filled = std::move(std::get<FilledCommand>(prepared));
    CommandContext ctx{out, err, env, Reporter(out, err, filled.label, filled.json), commands};
    std::optional<std::string> failure;
    ExitStatus status = ExitStatus::Failure;
    try {
        status = co_await filled.command(ctx);
    } catch (const std::exception& e) {
        failure = std::string("qel-cli: ") + e.what() + "\n";
    } catch (...) {
        failure = "qel-cli: unexpected failure\n";
    }
    if (failure) {
        err.write(*failure);
        status = ExitStatus::Failure;
    }
    co_return out.finish(filled.label, status, err);
}

}  // namespace qel::cli
