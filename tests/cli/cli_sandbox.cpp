#include "cli_sandbox.hpp"

#include "cli/command_line.hpp"
#include "cli/context.hpp"
#include "cli/output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <stdlib.h>

#include <chrono>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace qel::cli::test {

namespace fs = std::filesystem;

namespace {

// A run's io_context whose services can be shut down before the object goes.
class RunContext : public boost::asio::io_context {
public:
    RunContext() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
};

// Blocking-pool work (a Rails transfer, a name lookup, a database call) can outlive the command
// that started it. The process abandons it at exit; here its completion would be posted into a
// destroyed io_context. So a finished run's context is shut down at once (its abandoned tasks and
// their sockets go) but freed only after the longest such job (a 30 s transfer) must have ended.
// Contexts still kept at exit are never freed, as the process never frees them.
class RetiredContexts {
public:
    static RetiredContexts& instance() {
        static auto* kept = new RetiredContexts;
        return *kept;
    }

    void keep(std::unique_ptr<RunContext> io) {
        const auto now = std::chrono::steady_clock::now();
        std::deque<std::unique_ptr<RunContext>> expired;
        {
            std::lock_guard lock(mu_);
            while (!kept_.empty() && now - kept_.front().first > kKeepFor) {
                expired.push_back(std::move(kept_.front().second));
                kept_.pop_front();
            }
            kept_.emplace_back(now, std::move(io));
        }
    }

private:
    static constexpr std::chrono::seconds kKeepFor{60};
    std::mutex mu_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::unique_ptr<RunContext>>> kept_;
};

}  // namespace

CliSandbox::CliSandbox() {
    if (home_.empty()) throw std::runtime_error("mkdtemp failed");
    env_["HOME"] = home_.string();
    env_["PATH"] = "/usr/bin:/bin";
}

CliSandbox::~CliSandbox() = default;

void CliSandbox::write_session(const std::string& bytes) const {
    fs::create_directories(session_file().parent_path());
    std::ofstream(session_file(), std::ios::binary) << bytes;
}

CliResult CliSandbox::run(const std::vector<std::string>& words, std::optional<std::string> input) const {
    if (input && !input->empty()) throw std::logic_error("an in-process run has no standard input");
    Environment env;
    for (const auto& [name, value] : env_) env.set(name, value);
    Sink out;
    Sink err;
    auto io = std::make_unique<RunContext>();
    ExitStatus status = ExitStatus::Failure;
    std::exception_ptr failure;
    boost::asio::co_spawn(*io, run_command_line(words, out, err, env),
                          [&](std::exception_ptr ep, ExitStatus result) {
                              io->stop();
                              failure = ep;
                              status = result;
                          });
    io->run();
    // Tasks still running (abandoned, as at the process's exit) go while the sinks they write to live.
    io->shutdown();
    RetiredContexts::instance().keep(std::move(io));
    if (failure) std::rethrow_exception(failure);
    return CliResult{exit_code(status), out.take_captured(), err.take_captured()};
}

}  // namespace qel::cli::test
