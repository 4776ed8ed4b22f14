#pragma once
// The error of every terminal operation of the toolkit: setting the terminal's modes,
// writing a frame, asking its size and reading its input.

#include <cstdint>
#include <string>
#include <utility>

namespace qel::tui {

class TuiError {
public:
    enum class Kind : std::uint8_t {
        Io,             // a system call failed: operation and errno
        NotATerminal,   // no terminal to take over (standard input and the controlling tty)
        AlreadyActive,  // another full-screen guard holds the terminal
        EndOfInput,     // the terminal input was closed
    };

    static TuiError io(std::string operation, int error_number) {
        return {Kind::Io, std::move(operation), error_number};
    }
    static TuiError not_a_terminal() { return {Kind::NotATerminal, {}, 0}; }
    static TuiError already_active() { return {Kind::AlreadyActive, {}, 0}; }
    static TuiError end_of_input() { return {Kind::EndOfInput, {}, 0}; }

    Kind kind() const { return kind_; }
    const std::string& operation() const { return operation_; }  // Io
    int error_number() const { return errno_; }                   // Io

    // "{operation}: {system error text}" for Io; a fixed sentence for the other kinds.
    std::string message() const;
    bool operator==(const TuiError&) const = default;

private:
    TuiError(Kind k, std::string operation, int error_number)
        : kind_(k), operation_(std::move(operation)), errno_(error_number) {}

    Kind kind_;
    std::string operation_;
    int errno_;
};

}  // namespace qel::tui
