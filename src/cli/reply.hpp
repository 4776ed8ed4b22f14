#pragma once
// The end of a command that sends one request to the vantrel service: its reply reported as a
// failure through the context's reporter, or printed as the command's result.

#include "cli/context.hpp"
#include "client/client_error.hpp"

#include <expected>
#include <optional>

namespace qel::cli {

// The report of a reply that never came ("query failed: …") or that the server refused
// (Reporter::server_error, with its details when asked); none for an accepted reply.
template <class Reply>
std::optional<ExitStatus> reply_refused(const Reporter& report, const std::expected<Reply, client::ClientError>& reply,
                                        bool with_details) {
    if (!reply) return report.query_failed(reply.error());
    if (!reply->header.is_success()) return report.server_error(reply->header, with_details);
    return std::nullopt;
}

// A command's result: with --json the ok envelope around data(), otherwise text() (a string or a
// view) on the output sink in one write; then the status the output leaves (Sink::finish).
template <class Data, class Text>
ExitStatus print_result(CommandContext& ctx, Data&& data, Text&& text) {
    if (ctx.report.json()) {
        ctx.report.ok(data());
    } else {
        ctx.out.write(text());
    }
    return ctx.out.finish(ctx.report.label(), ExitStatus::Ok, ctx.err);
}

// reply_refused's report, or print_result of data(reply) and text(reply).
template <class Reply, class Data, class Text>
ExitStatus report_reply(CommandContext& ctx, std::expected<Reply, client::ClientError>& reply, bool with_details,
                        Data&& data, Text&& text) {
    if (auto refused = reply_refused(ctx.report, reply, with_details)) return *refused;
    return print_result(ctx, [&] { return data(*reply); }, [&] { return text(*reply); });
}

}  // namespace qel::cli
