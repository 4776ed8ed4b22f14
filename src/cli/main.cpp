#include "cli/command_line.hpp"
#include "cli/context.hpp"
#include "cli/output.hpp"
#include "runtime/out_of_memory.hpp"
#include "tui/terminal_guard.hpp"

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

// Output is whole or the process fails: a failure of standard output not yet reported (a
// failure of the runtime itself) is reported here.
[[noreturn]] void exit_now(int code) {
    if (qel::cli::finish_stdout("", qel::cli::ExitStatus::Ok) != qel::cli::ExitStatus::Ok && code == 0) code = 1;
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    reopen_closed_std_fds();
    std::signal(SIGPIPE, SIG_IGN);
    // A full-screen view or the line editor may hold the terminal when memory runs out.
    qel::runtime::install_out_of_memory_handler(&qel::tui::restore_terminal_now);

    using namespace qel::cli;
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    const Environment env = Environment::from_process();
    Sink& out = Sink::process_stdout();
    Sink& err = Sink::process_stderr();

    std::optional<boost::asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception& e) {
        err.write(std::string("qel-cli: failed to construct current-thread runtime: ") + e.what() + "\n");
        exit_now(1);
    }
    ExitStatus status = ExitStatus::Failure;
    boost::asio::co_spawn(*io, run_command_line(std::move(words), out, err, env),
                          // Tasks still running then (console jobs) are abandoned, not waited for.
                          [&status, &io, &err](std::exception_ptr ep, ExitStatus result) {
                              io->stop();
                              if (ep) {
                                  try {
                                      std::rethrow_exception(ep);
                                  } catch (const std::exception& e) {
                                      err.write(std::string("qel-cli: ") + e.what() + "\n");
                                  } catch (...) {
                                      err.write("qel-cli: unexpected failure\n");
                                  }
                                  status = ExitStatus::Failure;
                                  return;
                              }
                              status = result;
                          });
    io->run();
    exit_now(exit_code(status));
}
