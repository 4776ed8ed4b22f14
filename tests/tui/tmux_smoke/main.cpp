// A tiny full-screen program for the tmux smoke test: takes the terminal, draws one frame
// through the terminal backend, writes the in-memory dump of the same frame to a file,
// then logs every event it reads until q.
//
// usage: qel-tui-smoke DUMP_FILE EVENT_LOG

#include "tui/block.hpp"
#include "tui/event_source.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "tui/table.hpp"
#include "tui/tabs.hpp"
#include "tui/terminal.hpp"
#include "tui/terminal_backend.hpp"
#include "tui/terminal_guard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

using namespace qel::tui;

// Splits the area into a 3-row tab bar, a table that takes the rest, and a 1-row footer. The popup
// is rendered after the table so it lies on top. Clear first blanks the cells beneath it, so no
// table text shows through. Both popup texts are longer than the popup, which checks clipping.
void draw(Frame& f, const std::string& last_event) {
    auto rows = split_vertical(f.area(), {Constraint::length(3), Constraint::min(1), Constraint::length(1)});
    f.render(Tabs({"Log", "SV grid"}).select(1).block(Block::bordered("tui smoke")), rows[0]);
    Table table({Row{"600000", "平安银行", "live"}, Row{"000001", "bank", "2024-01-02 09:30:00"}},
                {Constraint::length(8), Constraint::length(10), Constraint::min(4)});
    table.header(Row({"code", "name", "time"}, Style().bold()))
        .block(Block::bordered("grid (2 rows)"))
        .highlight_symbol("▶ ")
        .highlight_style(Style().reversed())
        .select(0);
    f.render(table, rows[1]);
    Rect popup = centered_rect(rows[1], 60, 50);
    f.render(Clear{}, popup);
    f.render(Paragraph(Text{Line("last: " + last_event), Line("a popup title longer than its border")})
                 .block(Block::bordered("popup with a title that is far too long to fit")),
             popup);
    f.render(Paragraph(Line("q quit", Style().reversed())), rows[2]);
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 marks a usage error, separate from the runtime failures that return 1.
    if (argc != 3) {
        std::fprintf(stderr, "usage: qel-tui-smoke DUMP_FILE EVENT_LOG\n");
        return 2;
    }
    const std::string dump_path = argv[1];
    const std::string log_path = argv[2];

    // Mouse capture is requested here; the tmux test checks that the mouse modes are on while the
    // program runs.
    auto guard = TerminalGuard::acquire({.mouse_capture = true});
    if (!guard) {
        std::fprintf(stderr, "terminal init failed: %s\n", guard.error().message().c_str());
        return 1;
    }
    // Draws to file descriptor 1, the pane's terminal once the guard holds it.
    auto terminal = Terminal::create(std::make_unique<TerminalBackend>(1));
    if (!terminal) {
        // Restores the terminal before printing, so the error lands on a normal screen.
        guard->restore();
        std::fprintf(stderr, "terminal build failed: %s\n", terminal.error().message().c_str());
        return 1;
    }
    std::string last = "none";
    (void)terminal->draw([&](Frame& f) { draw(f, last); });
    {
        // Renders the same frame into memory at the size actually shown, so the test can compare
        // the pane's text against it cell for cell.
        const auto& shown = terminal->current();
        // The text is written to a .tmp file and then renamed. The test polls for the dump's
        // existence, so it never sees a half-written file.
        std::ofstream(dump_path + ".tmp") << render_to_text(shown.width(), shown.height(),
                                                            [&](Frame& f) { draw(f, last); });
        std::rename((dump_path + ".tmp").c_str(), dump_path.c_str());
    }

    boost::asio::io_context io;
    // Events are read from the guard's tty descriptor, not from the output descriptor.
    auto events = TerminalEvents::open(io.get_executor(), guard->tty_fd());
    if (!events) return 1;
    std::ofstream log(log_path);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (;;) {
                // An empty result ends the loop, which ends the coroutine.
                auto e = co_await events->next();
                if (!e) co_return;
                last = to_string(*e);
                // Flushed after each line because the test polls the log's contents while the
                // program is still running.
                log << last << '\n' << std::flush;
                if (const auto* k = std::get_if<KeyEvent>(&*e); k && k->is_char(U'q')) {
                    // Dropping the source ends its reads: nothing is left to keep run() going.
                    TerminalEvents done = std::move(*events);
                    co_return;
                }
                (void)terminal->draw([&](Frame& f) { draw(f, last); });
            }
        },
        boost::asio::detached);
    // Returns once the coroutine has finished and the event source has been dropped, leaving no
    // pending reads.
    io.run();
    return 0;
}
