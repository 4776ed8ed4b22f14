#include "cli/cmd/backtest_monitor/args.hpp"


namespace qel::cli {

void MonitorArgs::define_options(CommandDef& cmd) {
    // Two help texts are passed; the second repeats the first and adds the picker that opens when
    // neither a target nor --config is given.
    cmd.positional("target",
                   "The backtest to monitor: either its numeric session id (the record `id`) or a name matched against "
                   "the record's output qualified-name / strategy name / unique_id / strategy_uuid",
                   "The backtest to monitor: either its numeric session id (the record `id`) or a name matched against "
                   "the record's output qualified-name / strategy name / unique_id / strategy_uuid. With neither a "
                   "<target> nor --config, opens a full-screen picker of every visible backtest (deployed and regular) "
                   "to select, configure, save a profile and launch");
    cmd.text("config",
             "Load a saved JSON monitor profile (see `backtest_monitor_config`) and launch the tabbed monitor directly "
             "with its criteria — no picker, no reconfigure. Mutually exclusive with a positional `<target>`")
        .value_name("FILE");
    // No default_value, so an absent --worker-no leaves worker_no empty in from_parsed, which is
    // how the auto-resolution named in the help is requested.
    cmd.integer("worker_no", IntKind::U32,
                "Worker process number to tail (0x502C `worker_no`). Default: auto-resolved from the first "
                "`CMD_AT_QUERY_BACK_TEST_PROCS` proc");
    // Also without a default: from_parsed keeps the optional, so an absent --host-id stays
    // distinguishable from an explicit 0.
    cmd.integer("host_id", IntKind::U64,
                "Host id for the 0x502C proc-log route (see `proc_log_route_host_id`). Default: `0` = the per-worker "
                "`tail -f` STREAMING path, selected by `--worker-no` (correct on any topology). Set a NONZERO host "
                "only to force the diagnostic one-shot BATCH path (all calculators on that host as a JSON array, no "
                "streaming) — an escape hatch, not the default");
    // The default text "3" matches the value_or(3) in from_parsed; change both together.
    cmd.integer("interval", IntKind::U64,
                "Poll interval in seconds for the 0x502C stdout tail (re-issued each interval) + the by-code poll "
                "fallback. Default `3`")
        .default_value("3");
    cmd.integer("duration", IntKind::U64,
                "Total follow budget in seconds. `0` (default) = unbounded (follow until Ctrl-C / a terminal "
                "`back_test_state`)")
        .default_value("0");
    // Each occurrence adds one entry; with none the vector stays empty, which per the help means
    // the resolved or server-default fields.
    cmd.repeated("field",
                 "Output field to display per SV. Repeatable. Empty = the resolved output-struct fields (from "
                 "`universe_out`), else the server default");
    cmd.flag("no_log", "Suppress the worker-stdout (LOG) source — SVs only");
    cmd.flag("no_sv", "Suppress the output-SV source — worker log only");
    cmd.flag("force_poll",
             "Force the by-code POLL fallback for the SV source instead of the live subscription (decisive fallback "
             "test / restricted clusters)");
    cmd.integer("lines", IntKind::U64, "Number of tail lines to request from 0x502C each interval. Default `200`")
        .default_value("200");
    cmd.flag("no_stream",
             "Re-poll the worker log (the one-shot 0x502C request re-issued every --interval, duplicates removed "
             "here) instead of the server-streamed follow. Default: stream, falling back to re-polling when the "
             "server does not stream. LOG source only");
    // --no-follow is an alias; from_parsed reads only the "once" key, so both spellings set the
    // same field.
    cmd.flag_with_alias("once", "no_follow",
                        "Read the final --lines lines of the worker log once and stop instead of following. The log "
                        "is otherwise followed whatever the backtest's state; this flag is the only way to get the "
                        "one-shot. LOG source only");
    cmd.text("log_name",
             "Bare worker log name, resolved by the server as `<worker-cwd>/<log-name>.log`: `stdout` (default), "
             "`stderr`, `log`, or any other name. LOG source only")
        .default_value("stdout");
    cmd.text("qualified_name", "Override the resolved output qualified-name (bare or `namespace::name`)");
    cmd.text("namespace", "Override the resolved output namespace. Default resolved (usually `private`)");
    cmd.integer("granularity", IntKind::U32, "Override the resolved bar granularity in seconds");
    cmd.text("market", "Override the resolved input market (for the SV subscribe/poll)");
    cmd.text("code", "Override the resolved input code (for the SV subscribe/poll)");
    cmd.flag("plan_only", "Resolve + print the monitor plan and exit (no streaming)");
    cmd.flag("tui",
             "Render the monitor as the full-screen tabbed view (a searchable follow-tail log tab, a configurable SV "
             "grid and an editable criteria form) instead of the line stream; both consume the same events");
    // from_parsed copies it whatever the mode.
    cmd.text("name",
             "Picker mode only (no <target>, no --config): seed the picker's name filter with this glob (`*`, `?`; "
             "wildcard-free = substring), applied by the server so the picker fetches only matching pages. Ignored "
             "with a <target> or --config");
    // The json flag is not copied into MonitorArgs by from_parsed.
    cmd.flag("json", kJsonHelp);
}

std::expected<MonitorArgs, FillError> MonitorArgs::from_parsed(const ParsedCommand& parsed) {
    MonitorArgs args;
    args.target = parsed.text("target");
    args.config = parsed.text("config");
    // Options are read back as 64-bit values; the cast narrows to the struct's 32-bit field, as
    // again for granularity below.
    if (auto v = parsed.u64("worker_no")) args.worker_no = static_cast<std::uint32_t>(*v);
    args.host_id = parsed.u64("host_id");
    // value_or repeats the registered default for when the parser returns no value.
    args.interval = parsed.u64("interval").value_or(3);
    args.duration = parsed.u64("duration").value_or(0);
    args.field = parsed.repeated("field");
    args.no_log = parsed.flag("no_log");
    args.no_sv = parsed.flag("no_sv");
    args.force_poll = parsed.flag("force_poll");
    args.lines = parsed.u64("lines").value_or(200);
    args.no_stream = parsed.flag("no_stream");
    args.once = parsed.flag("once");
    args.log_name = parsed.text("log_name").value_or("stdout");
    args.qualified_name = parsed.text("qualified_name");
    // The option key is "namespace" but the member is namespace_name, since namespace is a C++
    // keyword.
    args.namespace_name = parsed.text("namespace");
    if (auto v = parsed.u64("granularity")) args.granularity = static_cast<std::uint32_t>(*v);
    args.market = parsed.text("market");
    args.code = parsed.text("code");
    args.plan_only = parsed.flag("plan_only");
    args.tui = parsed.flag("tui");
    args.name = parsed.text("name");
    // Always succeeds as written; the FillError side of the result is never produced here.
    return args;
}

}  // namespace qel::cli
