// qel-fake-platform: a Rails login and a vantrel service with a small synthetic data set, on
// loopback ports it prints, with a share-logon link, its short form and a token the platform
// accepts. Runs until it is interrupted (SIGINT or SIGTERM).
//
//   qel-fake-platform [--tls] [--bench-rows N] [--bench-pushes N] [--tick-ms MS] [--source-codes N]
//                     [--mysql HOST:PORT --mysql-user USER [--mysql-schema S]] [--pool-registry FILE]
//                     [--backtests N] [--deployed N] [--download-bytes N] [--run-step-ms MS] [--bench-fleet N]
//                     [--bench-fleet-name-kib K] [--bench-fleet-users-mib M] [--bench-fleet-sessions S]
//                     [--bench-fleet-text-chars C] [--bench-fleet-users N] [--bench-fleet-first-name-kib K]
//
// --bench-rows adds the series BENCH/ROWS (one row per second from 2024-01-02) to the reads;
// --bench-pushes answers every subscription with N one-row pushes back to back, then a close;
// --tick-ms sets the pause between the pushes of an ordinary subscription (default 200);
// --source-codes sets the number of source codes the Rails listing serves (default 1234);
// --run-step-ms sets the wall time of one replayed day of the moving backtest (default 1000).
// The deployed fleet is a small demo fleet (tests/fakes/demo_fleet.hpp); --bench-fleet serves N
// on-time deployments in its place; --bench-fleet-name-kib pads each one's output name in its Rails
// record to K KiB, --bench-fleet-users-mib makes the users reply about M MiB, and
// --bench-fleet-sessions deals the deployments over S session ids. --bench-fleet-text-chars pads the
// market, code, output namespace and output name of each Rails record to C characters, and
// --bench-fleet-users adds N users with first names of --bench-fleet-first-name-kib K KiB.
//
// With --mysql, "/database_pool/query" answers data, index and relation pools over the demo tables
// (tests/fakes/demo_pools.sql) of that server; the password is read from QEL_FAKE_MYSQL_PASSWORD so
// that it never shows in a process list. --pool-registry serves a file's JSON array as the
// registry's "records" instead.

#include "fakes/demo_platform.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    qel::fakes::DemoOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--bench-rows" && i + 1 < argc) {
            options.bench_rows = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--bench-pushes" && i + 1 < argc) {
            options.bench_pushes = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--tick-ms" && i + 1 < argc) {
            options.tick = std::chrono::milliseconds(std::strtoull(argv[++i], nullptr, 10));
        } else if (arg == "--mysql" && i + 1 < argc) {
            std::string address = argv[++i];
            auto colon = address.rfind(':');
            if (!options.database) options.database.emplace();
            options.database->host = address.substr(0, colon);
            if (colon != std::string::npos) {
                options.database->port = static_cast<std::uint16_t>(std::strtoul(address.c_str() + colon + 1, nullptr, 10));
            }
        } else if (arg == "--mysql-user" && i + 1 < argc) {
            if (!options.database) options.database.emplace();
            options.database->user = argv[++i];
        } else if (arg == "--mysql-schema" && i + 1 < argc) {
            if (!options.database) options.database.emplace();
            options.database->schema = argv[++i];
        } else if (arg == "--pool-registry" && i + 1 < argc) {
            std::ifstream in(argv[++i], std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "qel-fake-platform: cannot read %s\n", argv[i]);
                return 2;
            }
            std::ostringstream text;
            text << in.rdbuf();
            options.pool_records = text.str();
        } else if (arg == "--backtests" && i + 1 < argc) {
            options.backtests.regular = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--deployed" && i + 1 < argc) {
            options.backtests.deployed = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--download-bytes" && i + 1 < argc) {
            options.backtests.download_bytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--run-step-ms" && i + 1 < argc) {
            options.backtests.run_step = std::chrono::milliseconds(std::strtoull(argv[++i], nullptr, 10));
        } else if (arg == "--source-codes" && i + 1 < argc) {
            options.source_codes = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--bench-fleet" && i + 1 < argc) {
            options.bench_fleet = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--bench-fleet-name-kib" && i + 1 < argc) {
            options.bench_fleet_shape.name_bytes = std::strtoull(argv[++i], nullptr, 10) * 1024;
        } else if (arg == "--bench-fleet-users-mib" && i + 1 < argc) {
            options.bench_fleet_shape.users_bytes = std::strtoull(argv[++i], nullptr, 10) << 20;
        } else if (arg == "--bench-fleet-sessions" && i + 1 < argc) {
            options.bench_fleet_shape.sessions = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--bench-fleet-text-chars" && i + 1 < argc) {
            options.bench_fleet_shape.text_chars = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--bench-fleet-users" && i + 1 < argc) {
            options.bench_fleet_shape.users = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--bench-fleet-first-name-kib" && i + 1 < argc) {
            options.bench_fleet_shape.first_name_bytes = std::strtoull(argv[++i], nullptr, 10) * 1024;
        } else {
            std::fprintf(stderr,
                         "usage: qel-fake-platform [--tls] [--bench-rows N] [--bench-pushes N] [--tick-ms MS] "
                         "[--source-codes N] [--mysql HOST:PORT --mysql-user USER [--mysql-schema S]] "
                         "[--pool-registry FILE] [--backtests N] [--deployed N] [--download-bytes N] [--run-step-ms MS] "
                         "[--bench-fleet N] [--bench-fleet-name-kib K] [--bench-fleet-users-mib M] "
                         "[--bench-fleet-sessions S] [--bench-fleet-text-chars C] [--bench-fleet-users N] "
                         "[--bench-fleet-first-name-kib K]\n");
            return 2;
        }
    }
    if (options.database) {
        const char* password = std::getenv("QEL_FAKE_MYSQL_PASSWORD");
        options.database->password = password != nullptr ? password : "";
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the servers' threads inherit the mask

    qel::fakes::DemoPlatform platform(options);
    // Over TLS the feed needs its wss:// URL; a bare host would be dialled as ws://.
    const std::string ws_host = options.tls ? platform.vantrel().url() : platform.vantrel().host();
    std::printf("rails_host=%s\nws_host=%s\nusername=%s\npassword=%s\n", platform.rails().base_url().c_str(),
                ws_host.c_str(), options.username.c_str(), options.password.c_str());
    std::printf("share_link=%s\nshort_link=%s\ntoken=%s\n", platform.share_link().c_str(),
                platform.short_link().c_str(), platform.token().c_str());
    std::printf("series=");
    for (const auto& s : qel::fakes::DemoPlatform::series()) std::printf("%s ", s.c_str());
    std::printf("\nbacktest_session=%u\nbacktest_run=%u\nstrategy_instance=%s", qel::fakes::DEMO_SESSION_ID,
                qel::fakes::DEMO_RUN_SESSION_ID, qel::fakes::DEMO_INSTANCE_UUID);
    std::printf("\naccounts=");
    for (const auto& [uuid, category] : qel::fakes::DemoPlatform::accounts()) std::printf("%s:%s ", uuid.c_str(), category.c_str());
    std::printf("\nready\n");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
