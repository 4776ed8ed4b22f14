/*
 * Reads the build's version from the embedded package manifest by scanning it line by line, and
 * computes the result once, on the first call.
 */
#include "cli/version.hpp"

#include "cli/manifest.hpp"
#include "text/trim.hpp"

namespace qel::cli {

std::string version_from_manifest(std::string_view manifest) {
    bool in_project = false;
    while (!manifest.empty()) {
        auto nl = manifest.find('\n');
        std::string_view line = manifest.substr(0, nl);
        manifest = nl == std::string_view::npos ? std::string_view() : manifest.substr(nl + 1);
        line = text::trim_ascii_space(line);
        if (line.starts_with('[')) {
            in_project = line == "[project]";
            continue;
        }
        // Only keys inside the [project] table count. A key such as "versions" passes this test
        // but is dropped below, because no '=' follows it once spaces are skipped.
        if (!in_project || !line.starts_with("version")) continue;
        std::string_view rest = line.substr(7);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (!rest.starts_with('=')) continue;
        rest = text::trim_ascii_space(rest.substr(1));
        while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
        // An empty or quotes-only value is skipped, so a later version line in the same table can
        // still supply the version.
        if (!rest.empty()) return std::string(rest);
    }
    return "0.1.0";
}

const std::string& cli_version() {
    static const std::string version = version_from_manifest(kPackageManifest);
    return version;
}

}  // namespace qel::cli
