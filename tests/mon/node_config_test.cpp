// The node configuration store as bytes on disk: each load error, the exact saved bytes, the file
// mode, the path without HOME, refused saves that leave the file as it was, and the slugs.

#include "cli/cmd/mon/node_config.hpp"
#include "fakes/hostile_files.hpp"
#include "fakes/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace qel::cli;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

void write_bytes(const fs::path& p, const std::string& bytes) {
    // Binary mode keeps the bytes exactly as given, so the refused-save tests can compare the file
    // byte for byte.
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The file is read whole, through stream iterators, into one string.
    return {std::istreambuf_iterator<char>(in), {}};
}

// The names are sorted so the listing compares the same way on every run. The tests use it to show
// no extra or temporary file is left.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(NodeConfigLoad, AcceptedForms) {
    // A store with only a version loads, with an empty node map.
    auto only_version = NodeConfigStore::parse(R"({"version":1})");
    ASSERT_TRUE(only_version) << only_version.error();
    EXPECT_TRUE(only_version->nodes.empty());

    // A node with no keys gets empty lists, and unknown keys such as extra and note are ignored. A
    // repeated node key keeps the later entry.
    auto forms = NodeConfigStore::parse(R"({"nodes":{
        "dep:1":{},
        "dep:2":{"launch_entries":[["n-1","{\"a\":1}"]],"extra":true,
                 "anchors":[{"fields":["close"],"granularity":60,"code":"CL","market":"CME","note":"x"}]},
        "dep:1":{"anchors":[["SSE","600000",86400,[]]]}
      },"version":1})");
    ASSERT_TRUE(forms) << forms.error();
    const NodeConfig two{{Anchor{"CME", "CL", 60, {"close"}}}, {LaunchEntry{"n-1", R"({"a":1})"}}};
    const NodeConfig one{{Anchor{"SSE", "600000", 86400, {}}}, {}};  // the later entry of the key wins
    EXPECT_EQ(forms->nodes.at("dep:2"), two);
    EXPECT_EQ(forms->nodes.at("dep:1"), one);

    // The whole store may also be an array of version, then nodes.
    auto array = NodeConfigStore::parse(R"([1,{"n":[[["CME","CL",900,["a","b"]]]]}])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->nodes.at("n").anchors, (std::vector<Anchor>{{"CME", "CL", 900, {"a", "b"}}}));
}

TEST(NodeConfigLoad, Errors) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"version":2})", "unsupported node-config version 2 (this build supports 1..=1)"},
        {"{\"version\":1,\n\"nodes\":{\"n\":{\"anchors\":[{\"market\":\"CME\",\"code\":\"CL\",\"granularity\":60}]}}}",
         "parse node config: missing field `fields` at line 2, column 70"},
        {R"({"version":1,"version":1})", "parse node config: duplicate field `version` at line 1, column 22"},
        {R"({"version":1,"nodes":{"n":{"anchors":[],"anchors":[]}}})",
         "parse node config: duplicate field `anchors` at line 1, column 49"},
        {R"([])", "parse node config: invalid length 0, expected struct NodeConfigStore with 2 elements at line 1, column 2"},
        {R"({"version":1,"nodes":{"n":{"anchors":[["CME"]]}}})",
         "parse node config: invalid length 1, expected struct Anchor with 4 elements at line 1, column 45"},
        {R"({"version":1,"nodes":{"n":{"launch_entries":[["x"]]}}})",
         "parse node config: invalid length 1, expected struct LaunchEntry with 2 elements at line 1, column 50"},
        {R"({"version":1,"nodes":{"n":5}})",
         "parse node config: invalid type: integer `5`, expected struct NodeConfig at line 1, column 27"},
        {R"("x")", "parse node config: invalid type: string \"x\", expected struct NodeConfigStore at line 1, column 3"},
        {R"({"version":-1})", "parse node config: invalid value: integer `-1`, expected u32 at line 1, column 13"},
        {R"({"nodes":{}})", "parse node config: missing field `version` at line 1, column 12"},
    };
    for (const auto& c : cases) {
        auto r = NodeConfigStore::parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.message) << c.text;
    }
    // Text after the JSON value is rejected. Only the prefix and the position are checked.
    auto trailing = NodeConfigStore::parse(R"({"version":1} x)");
    ASSERT_FALSE(trailing);
    EXPECT_THAT(trailing.error(), StartsWith("parse node config: "));
    EXPECT_THAT(trailing.error(), HasSubstr("line 1, column 15"));
}

TEST(NodeConfigLoad, MissingFileIsTheEmptyStoreAndOtherReadErrorsAreReported) {
    qel::test::TempDir dir{"qel-node-config"};
    // An absent file loads as the default empty store, not as an error.
    auto missing = NodeConfigStore::load(dir.path() / "absent.json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, NodeConfigStore{});
    // A path that is a directory fails as not a regular file.
    auto directory = NodeConfigStore::load(dir.path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "read node config '" + dir.path().string() + "': not a regular file");
}

TEST(NodeConfigLoad, HostileFilesAreRefusedUnreadAndNeverReplaced) {
    qel::test::TempDir dir{"qel-node-config"};
    const fs::path fifo = dir.path() / "fifo.json";
    // The FIFO, the link to /dev/zero and the sparse file one byte over the limit must each be
    // refused before any content is read.
    ASSERT_TRUE(qel::fakes::make_fifo(fifo));
    const fs::path zero = dir.path() / "zero.json";
    ASSERT_TRUE(qel::fakes::link_to_dev_zero(zero));
    const fs::path big = dir.path() / "big.json";
    ASSERT_TRUE(qel::fakes::make_sparse_file(big, NODE_CONFIG_MAX_BYTES + 1));
    const std::pair<fs::path, std::string> cases[] = {
        {fifo, "not a regular file"},
        {zero, "not a regular file"},
        {big, "file is larger than 16777216 bytes"},
    };
    for (const auto& [path, reason] : cases) {
        const std::string expected = "read node config '" + path.string() + "': " + reason;
        std::expected<NodeConfigStore, std::string> loaded;
        std::expected<void, std::string> saved;
        // The helper catches a load or save that would hang by opening a FIFO. Both calls must
        // return the same error as a plain load.
        ASSERT_TRUE(qel::fakes::returns_without_blocking(fifo, [&] {
            loaded = NodeConfigStore::load(path);
            saved = save_node_config_at(path, "dep:1", NodeConfig{});
        })) << path;
        ASSERT_FALSE(loaded) << path;
        EXPECT_EQ(loaded.error(), expected);
        ASSERT_FALSE(saved) << path;
        EXPECT_EQ(saved.error(), expected);
    }
    // After the refusals each path keeps its type and size, so saving replaced none of them.
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(fs::is_symlink(zero));
    EXPECT_EQ(fs::file_size(big), NODE_CONFIG_MAX_BYTES + 1);

    // At the limit the file is read (and then fails as JSON).
    const fs::path full = dir.path() / "full.json";
    // A sparse file of exactly the limit passes the size check. It then fails as JSON because its
    // contents are zero bytes.
    ASSERT_TRUE(qel::fakes::make_sparse_file(full, NODE_CONFIG_MAX_BYTES));
    EXPECT_THAT(NodeConfigStore::load(full).error(), StartsWith("parse node config: "));
}

TEST(NodeConfigSave, ExactBytesModeAndOtherNodesKept) {
    qel::test::TempDir dir{"qel-node-config"};
    const fs::path path = dir.path() / ".config" / "qel" / "mon-node-config.json";
    // The first save creates the missing .config/qel directories. The second save reads that file
    // back and adds a node without dropping the first.
    ASSERT_TRUE(save_node_config_at(path, "dep:9", NodeConfig{{Anchor{"CME", "CL\"1", 60, {"close", "vol"}}}, {}}));
    ASSERT_TRUE(save_node_config_at(path, "dep:10", NodeConfig{{}, {LaunchEntry{"alpha-1", "{\n  \"a\": 1\n}"}}}));
    // Output uses two-space indentation, with version first and node keys sorted as strings
    // (dep:10 before dep:9). Anchor keys come in a fixed order, and quotes and newlines are
    // escaped.
    const std::string expected = R"({
  "version": 1,
  "nodes": {
    "dep:10": {
      "anchors": [],
      "launch_entries": [
        {
          "name": "alpha-1",
          "params_json": "{\n  \"a\": 1\n}"
        }
      ]
    },
    "dep:9": {
      "anchors": [
        {
          "market": "CME",
          "code": "CL\"1",
          "granularity": 60,
          "fields": [
            "close",
            "vol"
          ]
        }
      ],
      "launch_entries": []
    }
  }
})";
    EXPECT_EQ(read_bytes(path), expected);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The saved file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the target name is left in the directory, so any temporary file used while saving is
    // gone.
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"mon-node-config.json"});

    // The empty store serialises as an empty map.
    EXPECT_EQ(NodeConfigStore{}.serialize(), "{\n  \"version\": 1,\n  \"nodes\": {}\n}");
}

TEST(NodeConfigSave, RefusedWhenTheExistingFileCannotBeRead) {
    qel::test::TempDir dir{"qel-node-config"};
    const fs::path path = dir.path() / "mon-node-config.json";
    // A truncated file, an unsupported version and an anchor missing its fields all fail to load,
    // so saving over them must be refused.
    const std::string cases[] = {"{\"version\":1,", R"({"version":2,"nodes":{}})",
                                 R"({"version":1,"nodes":{"n":{"anchors":[{}]}}})"};
    for (const auto& bytes : cases) {
        write_bytes(path, bytes);
        auto saved = save_node_config_at(path, "dep:1", NodeConfig{});
        ASSERT_FALSE(saved) << bytes;
        auto loaded = NodeConfigStore::load(path);
        ASSERT_FALSE(loaded);
        // The save reports the same error that load gives for that file. The file's bytes and the
        // directory listing stay unchanged.
        EXPECT_EQ(saved.error(), loaded.error());
        EXPECT_EQ(read_bytes(path), bytes);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"mon-node-config.json"});
    }
}

TEST(NodeConfigSave, WriteFailureLeavesNoTemporaryFile) {
    qel::test::TempDir dir{"qel-node-config"};
    const fs::path blocker = dir.path() / "not-a-dir";
    write_bytes(blocker, "x");
    // The parent path is a regular file, so the save fails while trying to read and reports it
    // with the read prefix.
    const fs::path path = blocker / "mon-node-config.json";
    auto saved = save_node_config_at(path, "dep:1", NodeConfig{});
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error(), StartsWith("read node config '" + path.string() + "': "));

    // A directory the process may not write to (unless it runs as root).
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // The check runs only when the directory really refuses writes, since root can write there
    // anyway.
    if (::access(locked.c_str(), W_OK) != 0) {
        auto refused = save_node_config_at(locked / "mon-node-config.json", "dep:1", NodeConfig{});
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error(), StartsWith("write node config '" + (locked / "mon-node-config.json").string() + "': "));
        EXPECT_TRUE(names_in(locked).empty());
    }
    // Full permissions are restored so the temporary directory can be removed afterwards.
    fs::permissions(locked, fs::perms::owner_all);
}

TEST(NodeConfigPath, HomeOrWorkingDirectory) {
    // Without HOME, the file name is relative and resolves in the working directory.
    EXPECT_EQ(node_config_path_for(nullptr), fs::path("mon-node-config.json"));
    EXPECT_EQ(node_config_path_for("/home/u"), fs::path("/home/u/.config/qel/mon-node-config.json"));
}

TEST(WorkingFiles, SlugsNamesAndPlainWrites) {
    // Dots and colons become underscores, an empty name becomes node, and in the third example the
    // space and the é together become two underscores.
    EXPECT_EQ(file_slug("alpha.one"), "alpha_one");
    EXPECT_EQ(file_slug(""), "node");
    EXPECT_EQ(file_slug("dep:7 é-x"), "dep_7__-x");
    // The index 1 gives the suffix -2, so the suffix is the index plus one.
    EXPECT_EQ(launch_entry_name("alpha.one", 1), "alpha_one-2");
    EXPECT_EQ(launch_export_file_name("a/b"), "qel-mon-launch-a_b.json");
    EXPECT_EQ(region_file_name("n", "universe_in"), "qel-mon-n-universe_in.json");
    EXPECT_EQ(launch_run_file_name(4242), "qel-mon-launch-run-4242.json");

    qel::test::TempDir dir{"qel-node-config"};
    const fs::path p = dir.path() / "qel-mon-n-launch.json";
    write_bytes(p, "old contents that are longer");
    // The result is the byte count written. The old, longer contents are fully replaced, not left
    // as a tail.
    auto written = write_working_file(p, "{\"x\":1}");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 7u);
    EXPECT_EQ(read_bytes(p), "{\"x\":1}");
    auto failed = write_working_file(dir.path() / "missing" / "f.json", "x");
    ASSERT_FALSE(failed);
    // A missing parent directory gives the system error text alone, with no path prefix.
    EXPECT_EQ(failed.error(), "No such file or directory");
}

// The working directory may be shared: what sits at a file's name is replaced, never written
// through or waited on, and the new file is the user's alone.
TEST(WorkingFiles, APlantedLinkOrFifoIsReplaced) {
    qel::test::TempDir dir{"qel-node-config"};
    const fs::path victim = dir.path() / "victim";
    write_bytes(victim, "keep");
    const fs::path linked = dir.path() / launch_export_file_name("n");
    // A symbolic link to another file and a FIFO sit at the working-file names before the writes.
    fs::create_symlink(victim, linked);
    const fs::path fifo = dir.path() / region_file_name("n", "launch");
    ASSERT_TRUE(qel::fakes::make_fifo(fifo));
    for (const auto& path : {linked, fifo}) {
        std::expected<std::size_t, std::string> written;
        ASSERT_TRUE(qel::fakes::returns_without_blocking(fifo, [&] { written = write_working_file(path, "{}"); }))
            << path;
        ASSERT_TRUE(written) << path << ": " << written.error();
        EXPECT_EQ(*written, 2u);
        // Each path is now a regular file holding the new bytes with mode 0600, not the link or
        // FIFO that was there.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
        EXPECT_EQ(read_bytes(path), "{}");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The link's target keeps its contents, and the listing holds only the two working files and
    // the victim.
    EXPECT_EQ(read_bytes(victim), "keep");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"qel-mon-launch-n.json", "qel-mon-n-launch.json", "victim"}));
}

}  // namespace
