#include "cli_sandbox.hpp"

#include "cli/command_line.hpp"
#include "cli/context.hpp"
#include "cli/output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <stdlib.h>

#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qel::cli::testing {

namespace fs = std::filesystem;

CliSandbox::CliSandbox() {
    std::string templ = (fs::temp_directory_path() / "qel-cli-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    home_ = templ;
    env_["HOME"] = home_.string();
    env_["PATH"] = "/usr/bin:/bin";
}

CliSandbox::~CliSandbox() {
    std::error_code ec;
    fs::remove_all(home_, ec);
}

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
    boost::asio::io_context io(1);
    ExitStatus status = ExitStatus::Failure;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, run_command_line(words, out, err, env),
                          [&](std::exception_ptr ep, ExitStatus result) {
                              io.stop();
                              failure = ep;
                              status = result;
                          });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return CliResult{exit_code(status), out.take_captured(), err.take_captured()};
}

std::string session_for(const std::string& ws_host) {
    return R"({"version":2,"user_id":1,"token":"tok","rails_host":"http://127.0.0.1:1","ws_host":")" + ws_host +
           R"(","minted_at_unix_seconds":1,"insecure":false})";
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qel::cli::testing
