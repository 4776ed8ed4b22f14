#pragma once
// Whole-text comparisons against files under tests/mon/golden/ (QEL_MON_GOLDEN_DIR, set by the
// build). QEL_UPDATE_GOLDEN=1 rewrites a file from the actual text instead; the rewritten file is
// then reviewed like any other change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qel::cli::test {

inline std::filesystem::path golden_path(const std::string& name) {
    return std::filesystem::path(QEL_MON_GOLDEN_DIR) / (name + ".txt");
}

inline void expect_golden(const std::string& name, const std::string& actual) {
    const auto path = golden_path(name);
    if (const char* update = std::getenv("QEL_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << actual;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(actual, ss.str()) << "golden " << name;
}

}  // namespace qel::cli::test
