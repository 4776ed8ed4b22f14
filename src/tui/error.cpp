/*
 * Builds the readable text of a TuiError. Io joins the failed operation with the system's text for
 * the stored errno; the other kinds give a fixed sentence.
 */
#include "tui/error.hpp"

#include <system_error>

namespace qel::tui {

std::string TuiError::message() const {
    switch (kind_) {
    case Kind::Io:
        return operation_ + ": " + std::error_code(errno_, std::generic_category()).message();
    case Kind::NotATerminal:
        return "not a terminal";
    case Kind::AlreadyActive:
        return "the terminal is already held by another full-screen view";
    case Kind::EndOfInput:
        return "terminal input closed";
    }
    return "terminal error";
}

}  // namespace qel::tui
