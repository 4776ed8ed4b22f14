#pragma once
// Key events as the monitor's views receive them.

#include "tui/keys.hpp"

namespace qel::cli::test {

inline tui::KeyEvent ch(char32_t c, tui::KeyModifiers m = tui::KeyModifiers::None) {
    return tui::KeyEvent::character(c, m);
}
inline tui::KeyEvent key(tui::KeyCode c, tui::KeyModifiers m = tui::KeyModifiers::None) {
    return tui::KeyEvent::key(c, m);
}

}  // namespace qel::cli::test
