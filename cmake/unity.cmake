# Unity builds: the sources of one group compiled as one translation unit, so the headers they
# share are parsed, and their inline and template code generated, once per group instead of once
# per file. Sources in no group (new ones, and those whose anonymous-namespace names would clash
# with a neighbour's) are compiled alone. QEL_UNITY_BUILD=OFF compiles every source alone.
#
# qel_unity_groups(TARGET "a.cpp b.cpp ..." ...): paths from the project root, one string a group.
function(qel_unity_groups target)
  if(NOT QEL_UNITY_BUILD OR NOT TARGET ${target})
    return()
  endif()
  set(n 0)
  foreach(group IN LISTS ARGN)
    separate_arguments(files UNIX_COMMAND "${group}")
    list(TRANSFORM files PREPEND ${PROJECT_SOURCE_DIR}/)
    set_source_files_properties(${files} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${target}_${n})
    math(EXPR n "${n} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A type from an anonymous namespace used in a sibling's types is fine inside one target.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

qel_unity_groups(qel_cli_lib
  "src/cli/cmd/backtest/backtest.cpp src/cli/backtests/entry.cpp src/cli/cmd/backtest/list.cpp src/cli/capture.cpp src/cli/session/connect.cpp src/cli/cmd/profile/data.cpp"
  "src/cli/cmd/console.cpp src/cli/cmd/profile/report.cpp src/cli/cmd/query/common.cpp src/cli/render/rails_output.cpp src/cli/render/row_text.cpp src/cli/render/time_values.cpp"
  "src/cli/cmd/diagnose/diagnose.cpp src/cli/session/store.cpp src/cli/render/universe_json.cpp src/cli/cmd/whoami.cpp"
  "src/cli/cmd/login.cpp src/cli/cmdline.cpp src/cli/console/jobs.cpp src/cli/console/line.cpp src/cli/console/loop.cpp src/cli/console/settings.cpp src/cli/console/state.cpp"
  "src/cli/cmd/logout.cpp src/cli/json_envelope.cpp src/cli/output.cpp src/cli/strict_json.cpp src/cli/version.cpp"
  "src/cli/cmd/ping.cpp src/cli/cmd/profile/profile.cpp src/cli/cmd/query/query.cpp src/cli/cmd/query/orders.cpp src/cli/cmd/query/range.cpp src/cli/cmd/rails.cpp src/cli/cmd/schema.cpp src/cli/cmd/session.cpp"
  "src/cli/cmd/set_token.cpp src/cli/cmd/share_login.cpp src/cli/cmd/strategy.cpp src/cli/cmd/subscribe.cpp src/cli/cmd/universe.cpp src/cli/command_line.cpp"
  "src/cli/cmd/backtest_monitor/configure.cpp src/cli/cmd/backtest_monitor/criteria.cpp src/cli/cmd/backtest_monitor/events.cpp src/cli/cmd/backtest_monitor/line_mode.cpp src/cli/cmd/backtest_monitor/log_tail.cpp src/cli/cmd/backtest_monitor/monitor_command.cpp src/cli/cmd/backtest_monitor/monitor_view.cpp"
  "src/cli/cmd/backtest_monitor/criteria_form.cpp src/cli/cmd/backtest_monitor/monitor_view_draw.cpp src/cli/cmd/backtest_monitor/producer_args.cpp src/cli/cmd/backtest_monitor/series_follower.cpp src/cli/cmd/backtest_monitor/state_refresh.cpp src/cli/cmd/backtest_monitor/view_loop.cpp src/cli/cmd/mon/account_plane.cpp"
  "src/cli/cmd/backtest_monitor/monitor_profile.cpp src/cli/cmd/backtest_monitor/plan.cpp src/cli/cmd/backtest_monitor/producer_support.cpp src/cli/cmd/mon/account_screens.cpp src/cli/cmd/mon/anchor_dialog.cpp src/cli/cmd/mon/config_pane.cpp src/cli/cmd/mon/enrich.cpp"
  "src/cli/cmd/backtest_monitor/picker.cpp src/cli/cmd/mon/fetch.cpp src/cli/cmd/mon/fleet.cpp src/cli/cmd/mon/fleet_frame.cpp src/cli/cmd/mon/fleet_keys.cpp src/cli/cmd/mon/fleet_loop.cpp src/cli/cmd/mon/fleet_read.cpp"
  "src/cli/cmd/mon/fleet_text.cpp src/cli/cmd/mon/fleet_view.cpp src/cli/cmd/mon/health.cpp src/cli/cmd/mon/inventory.cpp src/cli/cmd/mon/mon_command.cpp src/cli/cmd/mon/node_config.cpp src/cli/cmd/mon/node_detail_screen.cpp"
  "src/cli/cmd/mon/launch.cpp src/cli/cmd/mon/refresh.cpp src/cli/cmd/mon/summary_screen.cpp src/cli/cmd/mon/topology.cpp src/cli/cmd/mon/topology_screen.cpp src/cli/cmd/mon/worker_log.cpp")
qel_unity_groups(qel_protocol
  "src/protocol/any_stream.cpp src/protocol/backtest_messages.cpp src/protocol/curl_loader.cpp src/protocol/large_buffer.cpp src/protocol/peer_text.cpp src/protocol/rails.cpp"
  "src/protocol/codec.cpp src/protocol/index_rows.cpp src/protocol/rails_catalog.cpp src/protocol/snappy_block.cpp"
  "src/protocol/messages.cpp src/protocol/rails_auth.cpp"
  "src/protocol/frame.cpp src/protocol/index_schema.cpp src/protocol/index_serializer.cpp src/protocol/ws_transport.cpp")
qel_unity_groups(qel_client
  "src/client/client_error.cpp src/client/ws_client.cpp")
qel_unity_groups(qel_tui
  "src/tui/block.cpp src/tui/buffer.cpp src/tui/error.cpp src/tui/event_source.cpp src/tui/keys.cpp src/tui/layout.cpp"
  "src/tui/line_editor.cpp src/tui/terminal_backend.cpp src/tui/terminal_guard.cpp src/tui/text.cpp src/tui/unicode.cpp"
  "src/tui/paragraph.cpp src/tui/terminal.cpp")
qel_unity_groups(qel_refdata
  "src/refdata/base.cpp src/refdata/commodity.cpp src/refdata/dividend.cpp src/refdata/future.cpp src/refdata/json_text.cpp src/refdata/record.cpp"
  "src/refdata/security.cpp src/refdata/stock.cpp")
qel_unity_groups(qel_tradetime
  "src/tradetime/barcount.cpp src/tradetime/calendar.cpp src/tradetime/civil.cpp src/tradetime/market_status.cpp src/tradetime/sampler.cpp src/tradetime/time_error.cpp")
qel_unity_groups(qel_fakes
  "tests/fakes/backtest_encode.cpp tests/fakes/demo_backtests.cpp tests/fakes/demo_platform.cpp tests/fakes/demo_quotes.cpp tests/fakes/fake_backtest_catalog.cpp tests/fakes/test_mariadb.cpp"
  "tests/fakes/demo_rails.cpp tests/fakes/demo_universe.cpp tests/fakes/fake_rails.cpp tests/fakes/tls_cert.cpp tests/fakes/universe_seeds.cpp tests/fakes/vantrel_encode.cpp"
  "tests/fakes/demo_fleet.cpp tests/fakes/demo_run.cpp tests/fakes/fake_fleet.cpp tests/fakes/fake_vantrel.cpp")
qel_unity_groups(test_e2e
  "tests/e2e/backtest_list_test.cpp tests/e2e/backtest_monitor_test.cpp tests/e2e/backtest_test.cpp tests/e2e/cli_runner.cpp tests/e2e/console_jobs_test.cpp tests/e2e/console_tmux_test.cpp tests/e2e/mon_test.cpp tests/e2e/rails_test.cpp"
  "tests/e2e/backtest_screens_test.cpp tests/e2e/login_test.cpp tests/e2e/ping_test.cpp tests/e2e/profile_test.cpp tests/e2e/query_range_test.cpp tests/e2e/session_commands_test.cpp tests/e2e/set_token_test.cpp"
  "tests/e2e/backtest_screens_tmux_test.cpp tests/e2e/console_test.cpp tests/e2e/mon_tmux_test.cpp tests/e2e/schema_test.cpp tests/e2e/strategy_test.cpp tests/e2e/subscribe_test.cpp tests/e2e/tmux_pane.cpp"
  "tests/e2e/diagnose_test.cpp tests/e2e/query_test.cpp tests/e2e/session_test.cpp tests/e2e/share_login_test.cpp tests/e2e/universe_test.cpp")
qel_unity_groups(test_protocol
  "tests/protocol/backtest_messages_test.cpp tests/protocol/codec_test.cpp tests/protocol/frame_test.cpp tests/protocol/index_rows_test.cpp tests/protocol/messages_test.cpp tests/protocol/peer_text_test.cpp"
  "tests/protocol/index_serializer_test.cpp tests/protocol/rails_auth_test.cpp tests/protocol/rails_test.cpp tests/protocol/rails_text_test.cpp tests/protocol/ws_transport_test.cpp")
qel_unity_groups(test_cli
  "tests/cli/backtest_entry_test.cpp tests/cli/backtest_monitor_test.cpp tests/cli/console_test.cpp tests/cli/grammar_test.cpp tests/cli/health_checks_test.cpp tests/cli/monitor_producers_test.cpp tests/cli/monitor_profile_test.cpp"
  "tests/cli/backtest_grammar_test.cpp tests/cli/monitor_screens_test.cpp tests/cli/profile_test.cpp tests/cli/query_render_test.cpp tests/cli/session_store_test.cpp tests/cli/time_values_test.cpp tests/cli/universe_json_test.cpp"
  "tests/cli/monitor_view_test.cpp tests/cli/share_link_test.cpp tests/cli/session_helpers_test.cpp tests/cli/utf8_text_test.cpp")
qel_unity_groups(test_mon
  "tests/mon/account_plane_test.cpp tests/mon/demo_fleet_test.cpp tests/mon/fleet_config_test.cpp tests/mon/fleet_fetch_test.cpp tests/mon/fleet_loop_test.cpp tests/mon/fleet_screens_test.cpp"
  "tests/mon/fleet_view_test.cpp tests/mon/health_test.cpp tests/mon/node_config_test.cpp tests/mon/records_test.cpp tests/mon/topology_test.cpp")
qel_unity_groups(test_client
  "tests/client/backtest_client_test.cpp tests/client/client_error_test.cpp")
qel_unity_groups(test_tui
  "tests/tui/buffer_test.cpp tests/tui/event_source_test.cpp tests/tui/layout_test.cpp tests/tui/line_editor_test.cpp tests/tui/terminal_guard_test.cpp"
  "tests/tui/terminal_test.cpp tests/tui/tmux_smoke_test.cpp tests/tui/widgets_test.cpp")
qel_unity_groups(test_refdata
  "tests/refdata/json_text_test.cpp tests/refdata/record_test.cpp")
qel_unity_groups(test_runtime
  "tests/runtime/blocking_pool_test.cpp tests/runtime/bounded_queue_test.cpp")
