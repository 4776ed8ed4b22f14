#include "cli/command.hpp"
#include "cli/dispatch.hpp"
#include "cli/json_envelope.hpp"
#include "cli/output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace {

// A closed standard descriptor would be reused by the first file we open; point it at /dev/null.
void reopen_closed_std_fds() {
    int opened = -1;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (opened < 0) {
            opened = ::open("/dev/null", O_RDWR);
            if (opened < 0) std::abort();
            if (opened != fd) {
                if (::dup2(opened, fd) < 0) std::abort();
                ::close(opened);
                opened = fd;
            }
        } else if (::dup2(opened, fd) < 0) {
            std::abort();
        }
    }
}

// The command words ("query by-code"), naming a failure of standard output at exit.
std::string command_label(const qel::cli::ParsedCommand& root) {
    std::string label;
    for (auto sub = root.subcommand(); sub; sub = sub->second.subcommand()) {
        if (!label.empty()) label += ' ';
        label += sub->first;
    }
    return label;
}

// Output is whole or the process fails: the last flush is checked like every write before it.
[[noreturn]] void exit_now(std::string_view label, int code) {
    if (qel::cli::finish_stdout(label, qel::cli::ExitStatus::Ok) != qel::cli::ExitStatus::Ok && code == 0) code = 1;
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    reopen_closed_std_fds();
    std::signal(SIGPIPE, SIG_IGN);

    using namespace qel::cli;
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto grammar = Cli::define_command(Grammar::wants_long_help(words));
    ParseOutcome outcome = grammar->parse(std::move(words));
    switch (outcome.kind) {
        case ParseOutcome::Kind::Help:
            (outcome.to_stderr ? write_stderr : write_stdout)(outcome.text);
            exit_now("", outcome.to_stderr ? 2 : 0);
        case ParseOutcome::Kind::Version:
            write_stdout(outcome.text);
            exit_now("", 0);
        case ParseOutcome::Kind::Error:
            write_stderr(outcome.text);
            exit_now("", 2);
        case ParseOutcome::Kind::Parsed: break;
    }
    auto cli = Cli::from_parsed(*outcome.command);
    if (!cli) {
        write_stderr("error: " + cli.error().message + "\n");
        exit_now("", 2);
    }
    const std::string label = command_label(*outcome.command);
    grammar.reset();

    std::optional<boost::asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception& e) {
        write_stderr(std::string("qel-cli: failed to construct current-thread runtime: ") + e.what() + "\n");
        exit_now(label, 1);
    }
    ExitStatus status = ExitStatus::Failure;
    boost::asio::co_spawn(*io, dispatch_command(std::move(cli->command)),
                          // Tasks still running then (console jobs) are abandoned, not waited for.
                          [&status, &io](std::exception_ptr ep, ExitStatus result) {
                              io->stop();
                              if (ep) {
                                  try {
                                      std::rethrow_exception(ep);
                                  } catch (const std::exception& e) {
                                      write_stderr(std::string("qel-cli: ") + e.what() + "\n");
                                  } catch (...) {
                                      write_stderr("qel-cli: unexpected failure\n");
                                  }
                                  status = ExitStatus::Failure;
                                  return;
                              }
                              status = result;
                          });
    io->run();
    exit_now(label, exit_code(status));
}
