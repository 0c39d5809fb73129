// The installation journal's decisions: an installation killed after any of its file operations,
// then repaired by the next run, leaves the application wholly old or wholly new.
#include "sys_manager_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

namespace korvane {
namespace {

// A process killed at this point of its work.
struct Killed : std::runtime_error {
    // Only spend() throws this type. The tests catch Killed alone, so the plain runtime_error of a
    // wrong rename, keep or folder move still fails the test.
    Killed() : std::runtime_error("killed") {}
};

// Files held in memory with POSIX meaning: names point at files (a hard link is a second name of
// one file), a rename between two names of one file changes nothing. Paths are kept with "/",
// whichever separator they come with. Each operation spends one unit of `budget`; when it is
// spent the process is "killed" before the operation.
class MemoryFiles : public InstallFiles {
  public:
    // Two names with the same number are hard links of one file. Pointing one name at another
    // number leaves the bytes under the other name as they were, which is what makes a kept backup
    // work.
    std::map<std::string, int> names;     // path -> file number
    std::map<int, std::string> contents;  // file number -> bytes
    std::set<std::string> directories;
    long budget = -1;  // operations left; -1: no limit

    void put(const std::string& path, const std::string& bytes) {
        // A fresh number is taken even when `path` exists already, so a second name of the earlier
        // file keeps the earlier bytes.
        const int file = next_++;
        contents[file] = bytes;
        names[path] = file;
    }
    // A whole new file under `path` in one step, as a flushed copy renamed into place is.
    void spend_put(const std::string& path, const std::string& bytes) {
        // Spending comes first, so a kill here leaves no trace of the new file, not even a part of
        // it.
        spend();
        put(path, bytes);
    }
    // The files and folders as one comparable map. Links show up as separate entries with equal
    // bytes, and a leftover staging or kept folder shows up as "<dir>", so comparing with an
    // expected map also catches what was not cleaned up.
    std::map<std::string, std::string> state() const {
        std::map<std::string, std::string> result;
        for (const auto& [path, file] : names) result[path] = contents.at(file);
        for (const auto& directory : directories) result[directory] = "<dir>";
        return result;
    }

    // Questions spend nothing: only operations that change the files count as points where the
    // process can be killed.
    bool exists(const std::string& given) override {
        const std::string path = slashed(given);
        return names.count(path) || directories.count(path);
    }
    // Changes in memory take effect at once, so there is nothing to flush and no unit is spent.
    void flush_directory(const std::string&) override {}
    void rename(const std::string& given_from, const std::string& given_to) override {
        const std::string from = slashed(given_from), to = slashed(given_to);
        spend();
        auto it = names.find(from);
        if (it == names.end()) throw std::runtime_error("rename: no " + from);
        // With both names on one file, `from` stays as well. After keep("/A/app.exe",
        // "/A/app.exe._tmp"), renaming the backup onto the target still leaves two names, and the
        // caller has to remove the backup itself.
        if (names.count(to) && names[to] == it->second) return;
        // An existing `to` is replaced by pointing its name at the other file. Any further name of
        // the replaced file still reaches the old bytes.
        names[to] = it->second;
        names.erase(from);
    }
    // Moves a folder with all that lies below it for a single unit, so a kill finds it either
    // wholly staged or wholly in place. An existing `to` is refused, never merged into.
    void move_folder(const std::string& given_from, const std::string& given_to) override {
        const std::string from = slashed(given_from), to = slashed(given_to);
        spend();
        if (!directories.count(from) || exists(to)) throw std::runtime_error("move_folder " + to);
        // Moving "/A/app.exe._new/d0" to "/A/extra" turns "/A/app.exe._new/d0/b.bin" into
        // "/A/extra/b.bin". The "/" added to the prefix keeps a neighbour such as "d01" out of the
        // move.
        const auto moved = [&](const std::string& path) {
            return path == from                     ? to
                   : path.rfind(from + "/", 0) == 0 ? to + path.substr(from.size())
                                                    : path;
        };
        // Keys of a set or map cannot be changed in place, so both containers are built anew and
        // then swapped in.
        std::set<std::string> folders;
        for (const auto& directory : directories) folders.insert(moved(directory));
        directories = folders;
        std::map<std::string, int> moved_names;
        for (const auto& [name, file] : names) moved_names[moved(name)] = file;
        names = moved_names;
    }
    void keep(const std::string& given_existing, const std::string& given_copy) override {
        const std::string existing = slashed(given_existing), copy = slashed(given_copy);
        spend();
        // An existing `copy` is an error, not overwritten: a caller that keeps a file must know
        // that the name is free.
        if (!names.count(existing) || names.count(copy)) throw std::runtime_error("keep " + copy);
        // Copies the file number, not the bytes, so the target never goes missing while its backup
        // is made.
        names[copy] = names[existing];
    }
    void remove(const std::string& given) override {
        const std::string path = slashed(given);
        spend();
        // A path that does not exist is no error, so a repair may remove what an earlier,
        // interrupted repair removed already. It still costs a unit.
        names.erase(path);
        directories.erase(path);
    }
    void remove_tree(const std::string& given) override {
        const std::string path = slashed(given);
        // The whole tree costs one unit, so no kill falls in the middle of a removal.
        spend();
        directories.erase(path);
        for (auto it = names.begin(); it != names.end();) {
            // erase() returns the following entry, so the loop steps forward by itself only when
            // it keeps one.
            it = it->first.rfind(path + "/", 0) == 0 ? names.erase(it) : std::next(it);
        }
        for (auto it = directories.begin(); it != directories.end();) {
            it = it->rfind(path + "/", 0) == 0 ? directories.erase(it) : std::next(it);
        }
    }
    void make_directory(const std::string& given) override {
        const std::string path = slashed(given);
        spend();
        directories.insert(path);
    }
    bool is_empty_directory(const std::string& given) override {
        const std::string path = slashed(given);
        // A path that is no known folder gives false, not an error, so a caller can ask about a
        // folder that has gone already.
        if (!directories.count(path)) return false;
        for (const auto& [name, file] : names) {
            if (name.rfind(path + "/", 0) == 0) return false;
        }
        return true;
    }

  private:
    // Applied to each path an operation is given, so that a path joined with "\" finds the same
    // key as one written with "/". The maps themselves are filled with "/" by the tests.
    static std::string slashed(std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        return path;
    }
    void spend() {
        // The check comes before the work: a budget of 3 lets three operations through and throws
        // at the fourth, which then has changed nothing. A negative budget is never counted down.
        if (budget == 0) throw Killed();
        if (budget > 0) --budget;
    }
    int next_ = 1;
};

// Neither map names "._tmp", "._new" or "._old", so a state equal to one of them also proves that
// the leftovers are gone.
const std::map<std::string, std::string> kOld = {
    {"/A/app.exe", "old exe"}, {"/A/data/a.bin", "old a"}, {"/A/data", "<dir>"}};
const std::map<std::string, std::string> kNew = {{"/A/app.exe", "new exe"},
                                                 {"/A/data/a.bin", "new a"},
                                                 {"/A/data", "<dir>"},
                                                 {"/A/extra/b.bin", "new b"},
                                                 {"/A/extra", "<dir>"}};

// The working paths are the target with a suffix. The phase and the lists of files and folders are
// left for each test to fill in.
InstallJournal base_journal() {
    InstallJournal journal;
    journal.target = "/A/app.exe";
    journal.backup = "/A/app.exe._tmp";
    journal.staging = "/A/app.exe._new";
    journal.kept = "/A/app.exe._old";
    return journal;
}

// What a later run reads of `journal` once it is written.
InstallJournal written(const InstallJournal& journal) {
    // Goes through the text on purpose: a repair then sees only what the record holds, and not
    // fields that are merely set in memory.
    return InstallJournal::from_json(Json::parse(journal.to_text()));
}

// The installation as the updater performs it, on `files`: staged while the application runs,
// then installed; `journal_on_disk` follows every write of the journal. Throws Killed when the
// budget runs out.
void install(MemoryFiles& files, std::optional<InstallJournal>& journal_on_disk) {
    // The order is the point: the journal for a phase is written before the first operation of
    // that phase. A kill therefore finds a record that is never behind the files. Writing the
    // journal spends no unit.
    InstallJournal journal = base_journal();
    journal.phase = InstallJournal::staged;
    journal_on_disk = written(journal);
    files.make_directory("/A/app.exe._new");
    files.make_directory("/A/app.exe._old");
    files.spend_put("/A/app.exe._new/executable", "new exe");
    files.spend_put("/A/app.exe._new/0", "new a");
    // The folder the application does not have is staged whole.
    files.make_directory("/A/app.exe._new/d0");
    files.spend_put("/A/app.exe._new/d0/b.bin", "new b");
    // The entry gives the final path, the staged name, the kept name, and whether an old file is
    // being replaced. These lists first reach the disk with the `replacing_files` record below.
    journal.files = {{"/A/data/a.bin", "0", "0", true}};
    journal.folders = {{"/A/extra", "d0"}};
    // The application has exited.
    journal.phase = InstallJournal::replacing_executable;
    journal_on_disk = written(journal);
    // The old executable gets its second name before the new one is renamed over it, so at no
    // point is the old program without a name.
    files.keep("/A/app.exe", "/A/app.exe._tmp");
    files.rename("/A/app.exe._new/executable", "/A/app.exe");
    // From this record on a repair goes forward. Eight operations lie before it, so a budget of 7
    // stops at the rename and ends in the old state, while a budget of 8 stops just after this
    // write and ends in the new one.
    journal.phase = InstallJournal::replacing_files;
    journal_on_disk = written(journal);
    move_staged_files_into_place(journal, files);
    remove_installation_leftovers(journal, files);
    // The journal goes last. Were it dropped before the leftovers, a kill during the clean-up
    // would leave them with no record to repair from.
    journal_on_disk.reset();
}

MemoryFiles old_installation() {
    MemoryFiles files;
    files.put("/A/app.exe", "old exe");
    files.put("/A/data/a.bin", "old a");
    files.directories.insert("/A/data");
    return files;
}

// Runs the repair as the next run does: the journal, when one was written, is recovered.
std::vector<std::string> repair(MemoryFiles& files, const std::optional<InstallJournal>& journal) {
    // Lifts the limit, which is at zero after a kill and would stop the repair at its first
    // operation.
    files.budget = -1;
    if (!journal) return {};
    return recover_installation(*journal, files);
}

}  // namespace

TEST(InstallJournalTest, KilledAfterAnyStepTheRepairLeavesWhollyOldOrWhollyNew) {
    // The number of file operations of a whole installation.
    MemoryFiles whole = old_installation();
    std::optional<InstallJournal> journal;
    // Run without a limit first, so that a broken installation is reported here and not as a long
    // list of failures in the loop.
    install(whole, journal);
    ASSERT_EQ(whole.state(), kNew);
    // The number of file operations of a whole installation.
    MemoryFiles counted = old_installation();
    // The limit only has to exceed the real number of operations; what is missing from it at the
    // end is the count.
    counted.budget = 1000;
    install(counted, journal);
    const long steps = 1000 - counted.budget;

    // The range includes `steps` itself: the budget then reaches zero with the last operation,
    // nothing throws, and the installation finishes.
    for (long kill_at = 0; kill_at <= steps; ++kill_at) {
        SCOPED_TRACE("killed before operation " + std::to_string(kill_at));
        MemoryFiles files = old_installation();
        files.budget = kill_at;
        journal.reset();
        bool finished = true;
        try {
            install(files, journal);
        } catch (const Killed&) {
            finished = false;
        }
        // The decision rests on the phase last written, not on how many files have moved. It is
        // read before the repair, from the same record the repair gets.
        const bool committed = journal && journal->phase == InstallJournal::replacing_files;
        const auto lines = repair(files, journal);
        EXPECT_EQ(files.state(), (finished || committed) ? kNew : kOld);
        // A finished run leaves no journal and so nothing to tell. A repair tells one line when
        // only staging had begun, and two in the later phases.
        const size_t expected_lines = !journal                                   ? 0u
                                      : journal->phase == InstallJournal::staged ? 1u
                                                                                 : 2u;
        EXPECT_EQ(lines.size(), expected_lines);
        // The repair itself killed at every step, then repaired again, ends the same way.
        for (long second_kill = 0; journal && second_kill < 8; ++second_kill) {
            // The state is built again from the start with the same `kill_at`, because `files` has
            // been repaired by now.
            MemoryFiles again = old_installation();
            again.budget = kill_at;
            std::optional<InstallJournal> again_journal;
            try {
                install(again, again_journal);
            } catch (const Killed&) {
            }
            // Budgets 0 to 7 cut the repair off at different points. One that is enough for the
            // whole repair tests something too: repairing a second time must change nothing.
            again.budget = second_kill;
            try {
                // The record is there, since the loop runs only when the same `kill_at` left a
                // journal above.
                recover_installation(*again_journal, again);
            } catch (const Killed&) {
            }
            // The second repair reads the same record as the first, so recovery has to work out
            // from the files how far it had come.
            repair(again, again_journal);
            EXPECT_EQ(again.state(), committed ? kNew : kOld) << "repair killed at " << second_kill;
        }
    }
}

// What the repair decides for a journal found in each phase, from the files as they lie.
TEST(InstallJournalTest, RecoveryDecisionTable) {
    struct Case {
        const char* what;
        const char* phase;
        // Files only; the folders that matter are worked out from their paths further down.
        std::map<std::string, std::string> before;  // besides the journal
        std::map<std::string, std::string> after;
        bool by_folders = false;  // the journal moves the new folder whole (else: an earlier
                                  // updater's, which made it and moved its file)
    };
    // The earlier form: the new folder is listed as one to be made, and b.bin is a member of its
    // own, marked `false` because it replaces nothing.
    const InstallJournal journal = [] {
        InstallJournal j = base_journal();
        j.directories = {"/A/extra"};
        j.files = {{"/A/data/a.bin", "0", "0", true}, {"/A/extra/b.bin", "1", "1", false}};
        return j;
    }();
    // Here b.bin is not listed at all, since it travels inside "d0".
    const InstallJournal folder_journal = [] {
        InstallJournal j = base_journal();
        j.folders = {{"/A/extra", "d0"}};
        j.files = {{"/A/data/a.bin", "0", "0", true}};
        return j;
    }();
    const std::map<std::string, std::string> new_files = {
        {"/A/app.exe", "new exe"}, {"/A/data/a.bin", "new a"}, {"/A/extra/b.bin", "new b"}};
    const std::map<std::string, std::string> old_files = {{"/A/app.exe", "old exe"},
                                                          {"/A/data/a.bin", "old a"}};
    // The phase picks the direction: `staged`, `replacing_executable` and `rolling_back` end with
    // the old files, `replacing_files` with the new ones. A backup found in phase `staged` is not
    // this installation's, as none has been made yet, so it stays. With "d0" still staged, an
    // "/A/extra" that exists belongs to the application and must not be removed.
    const std::vector<Case> cases = {
        {"staged while the application ran, a stale backup beside it",
         InstallJournal::staged,
         {{"/A/app.exe", "old exe"},
          {"/A/app.exe._tmp", "stale exe"},
          {"/A/app.exe._new/executable", "new exe"},
          {"/A/app.exe._new/0", "new a"},
          {"/A/data/a.bin", "old a"}},
         {{"/A/app.exe", "old exe"}, {"/A/app.exe._tmp", "stale exe"}, {"/A/data/a.bin", "old a"}}},
        {"journal written, nothing changed yet",
         InstallJournal::replacing_executable,
         {{"/A/app.exe", "old exe"}, {"/A/data/a.bin", "old a"}},
         {{"/A/app.exe", "old exe"}, {"/A/data/a.bin", "old a"}}},
        {"new executable in place, backup beside it",
         InstallJournal::replacing_executable,
         {{"/A/app.exe", "new exe"}, {"/A/app.exe._tmp", "old exe"}, {"/A/data/a.bin", "old a"}},
         {{"/A/app.exe", "old exe"}, {"/A/data/a.bin", "old a"}}},
        {"target missing (an older run's swap), backup present",
         InstallJournal::replacing_executable,
         {{"/A/app.exe._tmp", "old exe"}, {"/A/data/a.bin", "old a"}},
         {{"/A/app.exe", "old exe"}, {"/A/data/a.bin", "old a"}}},
        {"members staged, none moved",
         InstallJournal::replacing_files,
         {{"/A/app.exe", "new exe"},
          {"/A/app.exe._tmp", "old exe"},
          {"/A/data/a.bin", "old a"},
          {"/A/app.exe._new/0", "new a"},
          {"/A/app.exe._new/1", "new b"}},
         {{"/A/app.exe", "new exe"}, {"/A/data/a.bin", "new a"}, {"/A/extra/b.bin", "new b"}}},
        {"one member moved, its old file kept",
         InstallJournal::replacing_files,
         {{"/A/app.exe", "new exe"},
          {"/A/app.exe._tmp", "old exe"},
          {"/A/data/a.bin", "new a"},
          {"/A/app.exe._old/0", "old a"},
          {"/A/app.exe._new/1", "new b"}},
         {{"/A/app.exe", "new exe"}, {"/A/data/a.bin", "new a"}, {"/A/extra/b.bin", "new b"}}},
        {"undo cut off after one old file went back",
         InstallJournal::rolling_back,
         {{"/A/app.exe", "new exe"},
          {"/A/app.exe._tmp", "old exe"},
          {"/A/data/a.bin", "old a"},
          {"/A/extra/b.bin", "new b"}},
         {{"/A/app.exe", "old exe"}, {"/A/data/a.bin", "old a"}}},
        {"undo cut off before anything went back",
         InstallJournal::rolling_back,
         {{"/A/app.exe", "new exe"},
          {"/A/app.exe._tmp", "old exe"},
          {"/A/data/a.bin", "new a"},
          {"/A/app.exe._old/0", "old a"},
          {"/A/extra/b.bin", "new b"}},
         {{"/A/app.exe", "old exe"}, {"/A/data/a.bin", "old a"}}},
        {"new folder staged whole, nothing moved",
         InstallJournal::replacing_files,
         {{"/A/app.exe", "new exe"},
          {"/A/app.exe._tmp", "old exe"},
          {"/A/data/a.bin", "old a"},
          {"/A/app.exe._new/0", "new a"},
          {"/A/app.exe._new/d0/b.bin", "new b"}},
         new_files,
         true},
        {"new folder moved in, the file in an existing folder not yet",
         InstallJournal::replacing_files,
         {{"/A/app.exe", "new exe"},
          {"/A/app.exe._tmp", "old exe"},
          {"/A/data/a.bin", "old a"},
          {"/A/app.exe._new/0", "new a"},
          {"/A/extra/b.bin", "new b"}},
         new_files,
         true},
        {"undo of a moved-in folder, its old file already back",
         InstallJournal::rolling_back,
         {{"/A/app.exe", "new exe"},
          {"/A/app.exe._tmp", "old exe"},
          {"/A/data/a.bin", "old a"},
          {"/A/extra/b.bin", "new b"}},
         old_files,
         true},
        {"undo while the folder is still staged: the application's own folder of that name stays",
         InstallJournal::rolling_back,
         {{"/A/app.exe", "old exe"},
          {"/A/data/a.bin", "old a"},
          {"/A/app.exe._new/d0/b.bin", "new b"},
          {"/A/extra/own.txt", "the application's"}},
         {{"/A/app.exe", "old exe"},
          {"/A/data/a.bin", "old a"},
          {"/A/extra/own.txt", "the application's"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryFiles files;
        for (const auto& [path, bytes] : c.before) files.put(path, bytes);
        for (const auto& [path, bytes] : c.before) {
            // "/A/extra/b.bin" registers "/A/extra". Without this, move_folder would refuse a
            // staged "d0", and an "/A/extra" left behind by the repair would go unnoticed.
            for (const char* folder : {"/A/extra", "/A/app.exe._new/d0"}) {
                if (path.rfind(std::string(folder) + "/", 0) == 0) files.directories.insert(folder);
            }
        }
        InstallJournal found = c.by_folders ? folder_journal : journal;
        found.phase = c.phase;
        recover_installation(found, files);
        auto after = c.after;
        // No case is about the folder "/A/data", so it is put on both sides once the repair is
        // done.
        after["/A/data"] = "<dir>";
        files.directories.insert("/A/data");
        // The new folder is expected only where a file remains in it. After an undo that takes
        // b.bin away, "/A/extra" must be gone too.
        if (after.count("/A/extra/b.bin") || after.count("/A/extra/own.txt")) {
            after["/A/extra"] = "<dir>";
        }
        EXPECT_EQ(files.state(), after);
    }
}

// A backup that is a second name of the unchanged target: putting it back leaves one name.
TEST(InstallJournalTest, RollBackOfAnUnchangedTargetRemovesTheSecondName) {
    MemoryFiles files;
    files.put("/A/app.exe", "old exe");
    files.keep("/A/app.exe", "/A/app.exe._tmp");
    // A rename alone would change nothing here, as both names are one file; the expected state
    // holds only if the backup's name is removed as well.
    roll_back_installation(base_journal(), files);
    EXPECT_EQ(files.state(), (std::map<std::string, std::string>{{"/A/app.exe", "old exe"}}));
}

TEST(InstallJournalTest, RecordRoundTripAndRefusals) {
    InstallJournal journal = base_journal();
    journal.phase = InstallJournal::replacing_files;
    journal.directories = {"/A/extra"};
    journal.files = {{"/A/x", "0", "0", true}};
    journal.folders = {{"/A/new", "d0"}};
    const InstallJournal back = InstallJournal::from_json(journal.to_json());
    EXPECT_EQ(back.to_json(), journal.to_json());
    // The short names come back although the record holds whole paths: reading strips the folder
    // that writing put in front.
    EXPECT_EQ(back.files[0].staged_name, "0");
    EXPECT_EQ(back.folders[0].staged_name, "d0");
    EXPECT_EQ(Json::parse(journal.to_text()), journal.to_json());
    // An earlier updater's record names no folders.
    Json earlier = journal.to_json();
    // A missing "folders" key means that there are none, so a journal left by an earlier updater
    // can still be recovered.
    earlier.erase("folders");
    EXPECT_TRUE(InstallJournal::from_json(earlier).folders.empty());
    Json folder_elsewhere = journal.to_json();
    folder_elsewhere["folders"][0]["staged"] = "/B/d0";
    EXPECT_THROW(InstallJournal::from_json(folder_elsewhere), KorvaneError);
    // Before the files start to move, the record names their folders only.
    for (const char* phase : {InstallJournal::staged, InstallJournal::replacing_executable}) {
        InstallJournal early = journal;
        early.phase = phase;
        EXPECT_TRUE(InstallJournal::from_json(Json::parse(early.to_text())).files.empty());
    }
    // On disk the staged and kept files are named by their whole paths; a record that puts one
    // anywhere but directly in its folder is not a journal an installation wrote.
    Json record = journal.to_json();
    EXPECT_EQ(record["files"][0]["staged"], journal.staged_path(journal.files[0]));
    // Refused in turn: a path in a foreign folder, one below the staging folder instead of
    // directly in the kept folder, and a bare name without any folder.
    for (const char* elsewhere : {"/B/0", "/A/app.exe._new/d/0", "0"}) {
        Json moved = record;
        moved["files"][0]["kept"] = elsewhere;
        EXPECT_THROW(InstallJournal::from_json(moved), KorvaneError) << elsewhere;
    }
    // The text written to disk is the same record, with names that need escaping, and empty.
    journal.files.push_back({"/A/\"q\\\u00e9", "1", "1", false});
    EXPECT_EQ(Json::parse(journal.to_text()), journal.to_json());
    EXPECT_EQ(Json::parse(base_journal().to_text()), base_journal().to_json());
    // All three are valid JSON, so the refusal comes from from_json: an array instead of an
    // object, an unknown phase, and a known phase without the paths it needs.
    for (const char* text : {R"([])", R"({"phase": "later"})", R"({"phase": "rolling_back"})"}) {
        EXPECT_THROW(InstallJournal::from_json(Json::parse(text)), KorvaneError) << text;
    }
}

// Which journals describe only what an installation of /A/app.exe writes.
TEST(InstallJournalTest, JournalProblemRefusesPathsNoInstallationWrites) {
#ifdef _WIN32
    // The paths take the system's own form, with a drive and "\" on Windows.
    const std::string a = "C:\\A";
    const std::string sep = "\\";
#else
    const std::string a = "/A";
    const std::string sep = "/";
#endif
    auto at = [&](const std::string& relative) { return a + sep + relative; };
    // What the updater works out for its own target. The journal under test has to agree with
    // these four paths.
    InstallJournal expected;
    expected.target = at("app.exe");
    expected.backup = at("app.exe._tmp");
    expected.staging = at("app.exe._new");
    expected.kept = at("app.exe._old");
    InstallJournal good = expected;
    good.directories = {at("extra")};
    good.files = {{at("extra" + sep + "b.bin"), "0", "0", false}};
    // The unchanged journal must pass, or a case below could be refused for a reason other than
    // its one change.
    EXPECT_EQ(journal_problem(good, expected, "app.exe", "upd"), std::nullopt);

    // Each case spoils one thing in a copy of the good journal. "/A/extra/../../x" starts with
    // "/A" but leads to "/x", so comparing beginnings would not be enough. "APP.EXE" is refused
    // for the target "app.exe", so letter case does not count, on any system.
    struct Case {
        const char* what;
        std::function<void(InstallJournal&)> change;
        const char* problem;
    } cases[] = {
        {"target elsewhere", [&](auto& j) { j.target = at("other.exe"); }, "its target is"},
        {"backup elsewhere", [&](auto& j) { j.backup = at("x._tmp"); }, "its backup is"},
        {"staging elsewhere", [&](auto& j) { j.staging = at("s"); }, "its staging folder is"},
        {"kept elsewhere", [&](auto& j) { j.kept = at("k"); }, "its kept folder is"},
        {"directory outside", [&](auto& j) { j.directories.push_back(sep + "B"); },
         "is not inside the application directory"},
        {"the application directory itself", [&](auto& j) { j.directories.push_back(a); },
         "is not inside the application directory"},
        {"dot-dot out of it",
         [&](auto& j) { j.files[0].path = at("extra" + sep + ".." + sep + ".." + sep + "x"); },
         "is not inside the application directory"},
        {"a relative path", [&](auto& j) { j.files[0].path = "extra" + sep + "b.bin"; },
         "is not inside the application directory"},
        {"the target as a member", [&](auto& j) { j.files[0].path = at("APP.EXE"); },
         "it would overwrite the target executable"},
        {"the updater's own files",
         [&](auto& j) { j.files[0].path = at("upd" + sep + "install_journal.json"); },
         "it would overwrite files of the running updater"},
        {"staged below the staging folder",
         [&](auto& j) { j.files[0].staged_name = "d" + sep + "0"; }, "is not a file of the folder"},
        {"kept below the kept folder", [&](auto& j) { j.files[0].kept_name = "d/0"; },
         "is not a file of the folder"},
        {"staged as the folder's parent", [&](auto& j) { j.files[0].staged_name = ".."; },
         "is not a file of the folder"},
        {"kept as the folder itself", [&](auto& j) { j.files[0].kept_name = ""; },
         "is not a file of the folder"},
        {"new folder outside",
         [&](auto& j) {
             j.folders.push_back({sep + "B", "d0"});
         },
         "is not inside the application directory"},
        {"new folder as the updater directory",
         [&](auto& j) {
             // The folder itself is refused, not only files below it: "upd" is the updater
             // directory's name as passed to journal_problem.
             j.folders.push_back({at("upd"), "d0"});
         },
         "it would overwrite files of the running updater"},
        {"new folder staged below the staging folder",
         [&](auto& j) {
             // A separator in the staged name would reach into a subfolder, while staged names
             // have to lie directly in the staging folder.
             j.folders.push_back({at("new"), "d" + sep + "0"});
         },
         "is not a file of the folder"},
    };
    for (const auto& c : cases) {
        InstallJournal journal = good;
        c.change(journal);
        const auto problem = journal_problem(journal, expected, "app.exe", "upd");
        // Stops the test when nothing was found, because the next line reads the value.
        ASSERT_TRUE(problem.has_value()) << c.what;
        EXPECT_NE(problem->find(c.problem), std::string::npos) << c.what << ": " << *problem;
    }
}

}  // namespace korvane
