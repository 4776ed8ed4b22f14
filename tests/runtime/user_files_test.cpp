// The two ways the program touches its user's files: the bounded read of a regular file and the
// atomic replace, each against what a hostile user can plant at the path.

#include "fakes/hostile_files.hpp"
#include "runtime/atomic_file.hpp"
#include "runtime/regular_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using qel::runtime::FileReadError;
using qel::runtime::read_regular_file;
using qel::runtime::replace_file_atomically;

namespace {

class ScratchDir {
public:
    ScratchDir() {
        char tmpl[] = "/tmp/qel-user-files-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(ReadRegularFile, HostileFilesAreRefusedUnread) {
    ScratchDir dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_TRUE(qel::fakes::make_fifo(fifo));
    const fs::path zero = dir.path() / "zero";
    ASSERT_TRUE(qel::fakes::link_to_dev_zero(zero));
    const fs::path big = dir.path() / "big";
    ASSERT_TRUE(qel::fakes::make_sparse_file(big, 1025));
    const fs::path dangling = dir.path() / "dangling";
    fs::create_symlink(dir.path() / "nothing", dangling);

    struct Case {
        const char* name;
        fs::path path;
        FileReadError::Kind kind;
        std::optional<std::uint64_t> size;
        std::string reason;
        bool missing;
    };
    const Case cases[] = {
        {"FIFO", fifo, FileReadError::Kind::NotRegular, std::nullopt, "not a regular file", false},
        {"link to /dev/zero", zero, FileReadError::Kind::NotRegular, std::nullopt, "not a regular file", false},
        {"directory", dir.path(), FileReadError::Kind::NotRegular, std::nullopt, "not a regular file", false},
        {"one byte past the limit", big, FileReadError::Kind::TooLarge, 1025, "file is larger than 1024 bytes",
         false},
        {"missing", dir.path() / "absent", FileReadError::Kind::System, std::nullopt, "No such file or directory",
         true},
        {"dangling link", dangling, FileReadError::Kind::System, std::nullopt, "No such file or directory", true},
    };
    for (const auto& c : cases) {
        std::optional<std::expected<std::string, FileReadError>> r;
        ASSERT_TRUE(qel::fakes::returns_without_blocking(fifo, [&] { r = read_regular_file(c.path, 1024); }))
            << c.name;
        ASSERT_FALSE(*r) << c.name;
        EXPECT_EQ(r->error().kind, c.kind) << c.name;
        EXPECT_EQ(r->error().size, c.size) << c.name;
        EXPECT_EQ(r->error().reason(), c.reason) << c.name;
        EXPECT_EQ(r->error().missing(), c.missing) << c.name;
    }
}

TEST(ReadRegularFile, ReadsUpToTheLimitThroughLinks) {
    ScratchDir dir;
    const std::string bytes(1024, 'x');
    write(dir.path() / "exact", bytes);
    fs::create_symlink(dir.path() / "exact", dir.path() / "link");
    for (const char* name : {"exact", "link"}) {
        auto r = read_regular_file(dir.path() / name, 1024);
        ASSERT_TRUE(r) << name << ": " << r.error().reason();
        EXPECT_EQ(*r, bytes);
    }
    write(dir.path() / "empty", "");
    EXPECT_EQ(read_regular_file(dir.path() / "empty", 0).value(), "");
}

TEST(ReplaceFileAtomically, APlantedLinkOrFifoIsReplacedNeverOpened) {
    ScratchDir dir;
    const fs::path victim = dir.path() / "victim";
    write(victim, "keep");
    const fs::path linked = dir.path() / "linked";
    fs::create_symlink(victim, linked);
    ASSERT_FALSE(replace_file_atomically(linked, "new", ".linked.tmp."));
    EXPECT_EQ(qel::fakes::file_bytes(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(linked));
    EXPECT_EQ(qel::fakes::file_bytes(linked), "new");

    const fs::path fifo = dir.path() / "fifo";
    ASSERT_TRUE(qel::fakes::make_fifo(fifo));
    std::error_code ec;
    ASSERT_TRUE(qel::fakes::returns_without_blocking(fifo, [&] { ec = replace_file_atomically(fifo, "new", ".f."); }));
    EXPECT_FALSE(ec) << ec.message();
    ASSERT_TRUE(fs::is_regular_file(fifo));
    EXPECT_EQ(qel::fakes::file_bytes(fifo), "new");
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 3);  // no temporary file left
}

}  // namespace
