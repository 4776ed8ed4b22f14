// qel-fake-platform: a Rails login and a vantrel service with a small synthetic data set, on
// loopback ports it prints. Runs until standard input closes or it is interrupted.
//
//   qel-fake-platform [--tls] [--bench-rows N]

#include "fakes/demo_platform.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
        } else {
            std::fprintf(stderr, "usage: qel-fake-platform [--tls] [--bench-rows N]\n");
            return 2;
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the servers' threads inherit the mask

    qel::fakes::DemoPlatform platform(options);
    std::printf("rails_host=%s\nws_host=%s\nusername=%s\npassword=%s\n", platform.rails().base_url().c_str(),
                platform.vantrel().host().c_str(), options.username.c_str(), options.password.c_str());
    std::printf("series=");
    for (const auto& s : qel::fakes::DemoPlatform::series()) std::printf("%s ", s.c_str());
    std::printf("\nready\n");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
