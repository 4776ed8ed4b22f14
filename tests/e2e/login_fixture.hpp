#pragma once
// Host options `login` refuses, in process and through the binary: each refusal exits 3 with its
// message, writes no session and sends nothing to Rails.

#include "fakes/fake_rails.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace qel::e2e::login_cases {

struct HostCase {
    std::vector<std::string> options;
    std::map<std::string, std::string> env;
    std::string message;
};

// Each case in a fresh sandbox; `rails` is the server a case's options may name.
template <class Sandbox>
void expect_host_refusals(const qel::fakes::FakeRails& rails, std::span<const HostCase> cases) {
    for (const auto& c : cases) {
        Sandbox box;
        for (const auto& [k, v] : c.env) box.set(k, v);
        std::vector<std::string> words{"login", "-u", "x", "-p", "y"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        auto r = box.run(words);
        EXPECT_EQ(r.status, 3) << c.message;
        EXPECT_EQ(r.err, "qel-cli login: " + c.message + "\n");
        EXPECT_FALSE(std::filesystem::exists(box.session_file())) << c.message;
    }
    EXPECT_EQ(rails.requests().size(), 0u);
}

}  // namespace qel::e2e::login_cases
