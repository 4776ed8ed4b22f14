#pragma once
#include <string>
#include <string_view>

namespace qel::cli {

// The version in the `[project]` table of a package manifest, or "0.1.0" when it has none.
std::string version_from_manifest(std::string_view manifest);
// The version of this build, scanned once from the embedded manifest.
const std::string& cli_version();

}  // namespace qel::cli
