/*
 * Manages saved login profiles through SessionStore. `list` reads each `.json` file in the
 * profiles directory. `use` copies a profile over the session file and marks it active. `current`
 * shows the session file. `save` copies the session file into a profile and marks that profile
 * active. `remove` deletes a profile and drops the active marker when it named that profile.
 * from_parsed maps the word to a SessionCommand kind, and run_session dispatches under the label
 * "session". Hosts are shown masked by mask_url_userinfo, and the token only by its length.
 */
#include "cli/cmd/session.hpp"

#include "cli/context.hpp"
#include "cli/session/store.hpp"
#include "cli/json_envelope.hpp"
#include "protocol/codec.hpp"
#include "text/url_userinfo.hpp"
#include "text/utf8.hpp"
#include "text/quoted_input.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

namespace qel::cli {

namespace fs = std::filesystem;

namespace {

// Every subcommand reports as "session".
constexpr const char* kSessionLabel = "session";

// A failed read of the marker counts the same as no active profile; the error is dropped.
std::optional<std::string> active_or_none(const Environment& env) {
    auto active = SessionStore::read_active(env);
    return active ? *active : std::nullopt;
}

// Emits JSON null instead of leaving out the key when no profile is active.
Json name_or_null(const std::optional<std::string>& name) { return name ? Json(*name) : Json(nullptr); }

struct Profile {
    std::string name;
    Session session;
};

ExitStatus run_session_list(CommandContext& ctx) {
    const Reporter& report = ctx.report;
    auto dir = SessionStore::profiles_dir(ctx.env);
    if (!dir) return report.error(ExitStatus::Failure, dir.error().message());

    std::vector<Profile> profiles;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    // A missing profiles directory is not an error; the listing is simply empty.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return report.error(ExitStatus::Failure, SessionError::io(ec).message());
    }
    if (!ec) {
        // Uses the non-throwing increment; a failed step leaves ec set, and it is reported after
        // the loop.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& path = it->path();
            // The extension rule also skips the temporary files of an atomic save.
            if (path.extension() != ".json") continue;
            std::string stem = path.stem().string();
            // Profile names go into JSON output, so stems that are not valid UTF-8 are skipped.
            if (!text::is_valid_utf8(stem)) continue;
            auto loaded = SessionStore::load(path);
            // Skips, without a message, both files that fail to load and files that load as empty.
            if (!loaded || !*loaded) continue;
            profiles.push_back({std::move(stem), std::move(**loaded)});
        }
        if (ec) return report.error(ExitStatus::Failure, SessionError::io(ec).message());
    }
    // Directory order is unspecified, so sorting by name makes the listing stable.
    std::sort(profiles.begin(), profiles.end(), [](const Profile& a, const Profile& b) { return a.name < b.name; });
    const auto active = active_or_none(ctx.env);

    if (report.json()) {
        Json list = Json::array();
        for (const auto& p : profiles) {
            Json entry = session_summary_json(p.session);
            entry["name"] = p.name;
            entry["active"] = active && *active == p.name;
            list.push_back(std::move(entry));
        }
        Json data = Json::object();
        data["active"] = name_or_null(active);
        data["profiles"] = std::move(list);
        report.ok(std::move(data));
    } else if (profiles.empty()) {
        ctx.out.write(
            "no saved session profiles (create one with `qel-cli share-login` or `qel-cli session save <name>`)\n");
    } else {
        std::string out;
        for (const auto& p : profiles) {
            out += fmt::format("{} {}\tuser={} rails={} ws={}\n", active && *active == p.name ? "*" : " ", p.name,
                               p.session.user_id, text::mask_url_userinfo(p.session.rails_host),
                               text::mask_url_userinfo(p.session.ws_host));
        }
        ctx.out.write(out);
    }
    return ExitStatus::Ok;
}

ExitStatus run_use(const std::string& raw_name, CommandContext& ctx) {
    const Environment& env = ctx.env;
    // raw_name goes to the store functions. The sanitized form is used only in messages and
    // output.
    const std::string name = SessionStore::sanitize_profile_name(raw_name);
    // Each step returns the first error it meets. The session file is written before the active
    // marker, so a failed marker write leaves the session file already replaced.
    auto use = [&]() -> SessionResult<Session> {
        auto path = SessionStore::profile_path(env, raw_name);
        if (!path) return std::unexpected(path.error());
        auto loaded = SessionStore::load(*path);
        if (!loaded) return std::unexpected(loaded.error());
        if (!*loaded) return std::unexpected(SessionError::io(fmt::format("no session profile named '{}'", text::cut_quoted_input(name))));
        auto session_path = SessionStore::session_path(env);
        if (!session_path) return std::unexpected(session_path.error());
        if (auto saved = SessionStore::save(*session_path, **loaded); !saved) return std::unexpected(saved.error());
        if (auto marked = SessionStore::write_active(env, raw_name); !marked) return std::unexpected(marked.error());
        return std::move(**loaded);
    };
    auto session = use();
    // Every failure here, store I/O errors included, exits with Usage.
    if (!session) return ctx.report.error(ExitStatus::Usage, session.error().message());

    if (ctx.report.json()) {
        Json data = session_summary_json(*session);
        data["name"] = name;
        ctx.report.ok(std::move(data));
    } else {
        ctx.out.write(fmt::format("active session -> {} (user={} rails={} ws={})\n", name, session->user_id,
                                  text::mask_url_userinfo(session->rails_host),
                                  text::mask_url_userinfo(session->ws_host)));
    }
    return ExitStatus::Ok;
}

// The session file, or the status already reported (1 for store errors, 2 with `missing` when absent).
std::expected<Session, ExitStatus> load_current(const CommandContext& ctx, const char* missing) {
    auto path = SessionStore::session_path(ctx.env);
    if (!path) return std::unexpected(ctx.report.error(ExitStatus::Failure, path.error().message()));
    auto loaded = SessionStore::load(*path);
    if (!loaded) return std::unexpected(ctx.report.error(ExitStatus::Failure, loaded.error().message()));
    if (!*loaded) return std::unexpected(ctx.report.error(ExitStatus::AuthRequired, missing));
    return std::move(**loaded);
}

ExitStatus run_current(CommandContext& ctx) {
    auto session = load_current(ctx, "no active session (run `qel-cli share-login`/`login`, or `session use <name>`)");
    if (!session) return session.error();
    const auto active = active_or_none(ctx.env);
    if (ctx.report.json()) {
        Json data = session_summary_json(*session);
        data["active"] = name_or_null(active);
        ctx.report.ok(std::move(data));
    } else {
        // "<unnamed>" covers a session file that exists with no active marker, for example one
        // written by login directly.
        ctx.out.write(fmt::format("active: {} (user={} rails={} ws={} token_len={})\n", active.value_or("<unnamed>"),
                                  session->user_id, text::mask_url_userinfo(session->rails_host),
                                  text::mask_url_userinfo(session->ws_host), session->token.size()));
    }
    return ExitStatus::Ok;
}

ExitStatus run_save(const std::string& raw_name, CommandContext& ctx) {
    const Reporter& report = ctx.report;
    auto session = load_current(ctx, "no active session to save (run `qel-cli login`/`share-login` first)");
    if (!session) return session.error();
    // Saving also makes the new profile the active one, as with `use`.
    if (auto saved = SessionStore::save_profile(ctx.env, raw_name, *session); !saved) {
        return report.error(ExitStatus::Failure, saved.error().message());
    }
    if (auto marked = SessionStore::write_active(ctx.env, raw_name); !marked) {
        return report.error(ExitStatus::Failure, marked.error().message());
    }
    const std::string name = SessionStore::sanitize_profile_name(raw_name);
    if (report.json()) {
        Json data = Json::object();
        data["name"] = name;
        data["saved"] = true;
        report.ok(std::move(data));
    } else {
        ctx.out.write(fmt::format("saved active session as profile `{}`\n", name));
    }
    return ExitStatus::Ok;
}

ExitStatus run_remove(const std::string& raw_name, CommandContext& ctx) {
    const Reporter& report = ctx.report;
    const std::string name = SessionStore::sanitize_profile_name(raw_name);
    auto path = SessionStore::profile_path(ctx.env, raw_name);
    if (!path) return report.error(ExitStatus::Failure, path.error().message());
    auto removed = SessionStore::remove_file(*path);
    if (!removed) return report.error(ExitStatus::Failure, removed.error().message());
    // The marker is dropped only when a file was actually deleted and the active name equals the
    // sanitized name. An absent marker never compares equal. The result of unlink is not checked.
    if (*removed && active_or_none(ctx.env) == name) {
        auto marker = SessionStore::active_marker_path(ctx.env);
        if (!marker) return report.error(ExitStatus::Failure, marker.error().message());
        ::unlink(marker->c_str());
    }
    if (report.json()) {
        Json data = Json::object();
        data["name"] = name;
        // Removing a profile that does not exist still exits Ok, with removed=false.
        data["removed"] = *removed;
        report.ok(std::move(data));
    } else if (*removed) {
        ctx.out.write(fmt::format("removed profile `{}`\n", name));
    } else {
        ctx.out.write(fmt::format("no profile named `{}`\n", name));
    }
    return ExitStatus::Ok;
}

void define_name_args(CommandDef& cmd) {
    // Shared by use, save and remove, which all take the same required positional name.
    cmd.positional("name", "Profile name (as shown by `session list`)").required();
    cmd.flag("json", "");
}

}  // namespace

Json session_summary_json(const Session& session) {
    Json j = Json::object();
    j["user_id"] = session.user_id;
    j["rails_host"] = text::mask_url_userinfo(session.rails_host);
    j["ws_host"] = text::mask_url_userinfo(session.ws_host);
    // Only the token's length appears, never the token itself.
    j["token_len"] = session.token.size();
    j["minted_at_unix_seconds"] = session.minted_at_unix_seconds;
    return j;
}

void SessionArgs::define_options(CommandDef& cmd) {
    CommandDef list = cmd.subcommand("list", "List saved session profiles (the active one is marked)");
    list.flag("json", "Emit `--json` envelope on stdout instead of a human table");
    CommandDef use = cmd.subcommand("use", "Switch the active session to a saved profile");
    define_name_args(use);
    CommandDef current = cmd.subcommand("current", "Show the active session summary");
    current.flag("json", "");
    CommandDef save = cmd.subcommand("save", "Snapshot the current active session as a named profile");
    define_name_args(save);
    CommandDef remove = cmd.subcommand("remove", "Delete a saved session profile");
    define_name_args(remove);
}

std::expected<SessionArgs, FillError> SessionArgs::from_parsed(const ParsedCommand& parsed) {
    auto sub = parsed.subcommand();
    // A bare `session` with no word fails here, as a fill error.
    if (!sub) return std::unexpected(FillError{"a subcommand is required but one was not provided"});
    const auto& [word, view] = *sub;
    SessionArgs args;
    SessionCommand& c = args.command;
    // list and current take no name, so they return before the name is read.
    if (word == "list") {
        c.kind = SessionCommand::Kind::List;
        return args;
    }
    if (word == "current") {
        c.kind = SessionCommand::Kind::Current;
        return args;
    }
    if (word == "use") {
        c.kind = SessionCommand::Kind::Use;
    } else if (word == "save") {
        c.kind = SessionCommand::Kind::Save;
    } else if (word == "remove") {
        c.kind = SessionCommand::Kind::Remove;
    } else {
        return std::unexpected(FillError{"the subcommand '" + word + "' wasn't recognized"});
    }
    // The positional is marked required, but a missing value is still passed on as a fill error.
    auto name = view.required_text("name");
    if (!name) return std::unexpected(name.error());
    c.name = std::move(*name);
    return args;
}

ExitStatus run_session(SessionArgs args, CommandContext& ctx) {
    // Every subcommand reports as "session", whatever word was typed.
    CommandContext session_ctx = ctx.relabeled(kSessionLabel);
    const SessionCommand& c = args.command;
    switch (c.kind) {
        case SessionCommand::Kind::List: return run_session_list(session_ctx);
        case SessionCommand::Kind::Use: return run_use(c.name, session_ctx);
        case SessionCommand::Kind::Current: return run_current(session_ctx);
        case SessionCommand::Kind::Save: return run_save(c.name, session_ctx);
        case SessionCommand::Kind::Remove: return run_remove(c.name, session_ctx);
    }
    // Reached only when the kind holds a value outside the enumerators.
    return ExitStatus::Failure;
}

}  // namespace qel::cli
