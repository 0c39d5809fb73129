// Whether a file is this user's alone, and files every user reads whatever the writer's umask.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/files.h"
#include "platform/ownership.h"
#include "support/scratch.h"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;

// Sets the umask for one scope.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }

  private:
    mode_t saved_;
};

mode_t mode_of(const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::lstat(path.c_str(), &facts), 0) << path;
    return facts.st_mode & 07777;
}

TEST(OwnershipTest, OnlyThisUsersOwnUnwritableByOthersPasses) {
    const ScratchDirectory scratch;
    const fs::path root = scratch.path();
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string reason;  // empty: this user's alone
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, ""},
        {"private folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms(0700));
         },
         ""},
        {"file readable by all",
         [](const fs::path& p) {
             std::ofstream(p) << "x";
             fs::permissions(p, fs::perms(0644));
         },
         ""},
        {"folder the group writes",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms(0770));
         },
         "other users may write it (mode 0770)"},
        {"file everyone writes",
         [](const fs::path& p) {
             std::ofstream(p) << "x";
             fs::permissions(p, fs::perms(0666));
         },
         "other users may write it (mode 0666)"},
        {"link", [&](const fs::path& p) { fs::create_symlink(root, p); }, "it is a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = root / c.name;
        c.make(path);
        const auto reason = not_private_to_this_user(path.string());
        EXPECT_EQ(reason.value_or(""), c.reason);
    }
    if (::geteuid() == 0) {
        const fs::path foreign = root / "foreign";
        fs::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(not_private_to_this_user(foreign.string()).value_or(""),
                  "it belongs to user 65534, not to this user (0)");
    }
}

TEST(OwnershipTest, PrivateDirectoryIsMadeForThisUserAloneWhateverTheUmask) {
    const ScratchDirectory scratch;
    const ScopedUmask mask(0);
    const fs::path folder = scratch.path() / "state" / "installation";
    make_private_directory(folder.string());
    EXPECT_EQ(mode_of(folder), 0700);
    EXPECT_FALSE(not_private_to_this_user(folder.string()));
    make_private_directory(folder.string());  // there already: nothing
}

TEST(OwnershipTest, FileForAllReadersIsReadableByAllWhateverTheUmaskAndTheOldMode) {
    const ScratchDirectory scratch;
    const ScopedUmask mask(077);
    const fs::path path = scratch.path() / "trust_state.json";
    replace_file_for_all_readers(path.string(), "one");
    EXPECT_EQ(mode_of(path), 0644);
    fs::permissions(path, fs::perms(0600));
    replace_file_for_all_readers(path.string(), "two");
    EXPECT_EQ(mode_of(path), 0644);
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "two");
}

}  // namespace
}  // namespace korvane::platform
