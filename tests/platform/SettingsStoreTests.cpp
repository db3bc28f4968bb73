/*
 * Exercises the settings stores, the boolean reading of values and the choice of the shared
 * container folder. The file tests write through one JsonSettingsStore and read through another,
 * or place raw content on disk first, so results come from the file and not from memory. Others
 * make reading or locking fail and check that the data already there survives. The container tests
 * change process-wide state, namely an override and environment variables, and put it back at the
 * end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Tessaly/platform/settings/AppGroup.hpp"
#include "Tessaly/platform/settings/SettingsCoding.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "platform/TempFolder.hpp"

namespace tessaly {
namespace {

using Kind = SettingsValue::Kind;

// Holds values that are easily confused, such as true, 1, 1.0 and "1", so a store that lost the
// kind would fail the comparison. The bytes 0xFE and 0xFF are not valid UTF-8 and could not be
// kept as plain text.
SettingsValue sampleOfEveryKind() {
    return SettingsValue::Dictionary{
        {"bool", true},
        {"int", 1},
        {"real", 1.0},
        {"text", "1"},
        {"data", Bytes{0, 1, 0xFE, 0xFF}},
        {"date", Date{123.25}},
        {"array", SettingsValue::Array{"a", 2, false}},
        {"nested", SettingsValue::Dictionary{{"inner", Bytes{}}}},
    };
}

TEST(SettingsStore, FileKeepsEveryKindApart) {
    TempFolder folder;
    // The "sub" folder does not exist yet, so the store has to create it.
    auto path = folder.path() / "sub" / "settings.json";
    {
        // This store is gone before the next one opens the path, so whatever is read back was
        // written to disk.
        JsonSettingsStore store(path);
        auto sample = sampleOfEveryKind();
        for (const auto& [key, value] : *sample.dictionary()) store.set(key, value);
    }
    JsonSettingsStore reread(path);
    EXPECT_EQ(SettingsValue(reread.dictionaryRepresentation()), sampleOfEveryKind());
    EXPECT_EQ(reread.object("bool")->kind(), Kind::boolean);
    EXPECT_EQ(reread.object("int")->kind(), Kind::integer);
    EXPECT_EQ(reread.object("real")->kind(), Kind::real);
    EXPECT_EQ(reread.object("text")->kind(), Kind::text);
    // Typed getters do not convert: the integer 1 is absent when asked for as text, and the real
    // 1.0 is absent when asked for as an integer.
    EXPECT_FALSE(reread.string("int"));
    EXPECT_FALSE(reread.integer("real"));
    EXPECT_EQ(reread.data("data"), (Bytes{0, 1, 0xFE, 0xFF}));

    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the nine permission bits; 0600 lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the file remains: no temporary file, and no lock file once nobody holds it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(SettingsStore, RemoveAndOverwrite) {
    TempFolder folder;
    JsonSettingsStore store(folder.path() / "s.json");
    store.set("k", "first");
    // Overwriting may change the kind as well: text gives way to an integer.
    store.set("k", 7);
    EXPECT_EQ(store.integer("k"), 7);
    store.remove("k");
    // Removing a key that was never set does nothing.
    store.remove("never-there");
    EXPECT_FALSE(store.object("k"));
}

TEST(SettingsStore, CorruptOrForeignFileReadsAsEmptyAndCanBeRewritten) {
    // The cases are an empty file, broken JSON, valid JSON that is not an object, and bytes that
    // are not text. The last needs an explicit length because it contains a zero byte, which would
    // otherwise end the string early.
    for (const std::string& content : std::vector<std::string>{"", "{not json", "[1,2]", "\"text\"", std::string("\xff\xfe\x00", 3)}) {
        TempFolder folder;
        auto path = folder.path() / "s.json";
        std::ofstream(path) << content;
        JsonSettingsStore store(path);
        EXPECT_TRUE(store.dictionaryRepresentation().empty()) << content;
        EXPECT_FALSE(store.boolValue("k"));
        store.set("k", true);
        EXPECT_TRUE(store.boolValue("k"));
    }
}

// Root reads any file: there the store runs in a child that has become "nobody", in a folder
// that nobody may write (so a rename would replace the file) holding a file it cannot read.
TEST(SettingsStore, FileThatCannotBeReadIsNotOverwritten) {
    TempFolder folder;
    auto path = folder.path() / "s.json";
    std::ofstream(path) << R"({"kept": true})";
    ::chmod(path.c_str(), 0);
    // Tries a read and then a write, and reports only whether the read found nothing. What the
    // write did is checked later, once the file is readable again.
    auto attempt = [&path] {
        JsonSettingsStore store(path);
        bool readNothing = !store.object("kept");
        store.set("new", 1);
        return readNothing;
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(attempt());
    } else {
        const uid_t nobody = 65534;
        const gid_t nogroup = 65534;
        // The child can enter and write the folder only if it owns it, since the mode set next
        // shuts out other users.
        ASSERT_EQ(::chown(folder.path().c_str(), nobody, nogroup), 0);
        ASSERT_EQ(::chmod(folder.path().c_str(), 0700), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The order matters: the groups must be changed while the process is still root,
            // because setuid gives up the right to do so.
            bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(nogroup) == 0 && ::setuid(nobody) == 0;
            // Checks that the file really is unreadable now, since otherwise the attempt would
            // prove nothing. The child leaves through _exit so that it does not run the parent's
            // exit handlers or delete the shared temporary folder.
            if (!dropped || ::access(path.c_str(), R_OK) == 0) ::_exit(2);
            ::_exit(attempt() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit code to read, so this comes before the code is
        // compared.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the unreadable file read as something; 2: could not become nobody";
    }
    ::chmod(path.c_str(), 0600);
    // With the permissions restored, the old key must still be there and the new one must not have
    // been written.
    JsonSettingsStore reread(path);
    EXPECT_EQ(reread.object("kept"), SettingsValue(true));
    EXPECT_FALSE(reread.object("new"));
}

TEST(SettingsStore, AWriteThatCannotTakeTheLockChangesNothing) {
    TempFolder folder;
    auto path = folder.path() / "s.json";
    std::ofstream(path) << R"({"kept": true})";
    // A folder at the lock file's path keeps the lock from being taken.
    std::filesystem::create_directory(path.string() + ".lock");
    JsonSettingsStore store(path);
    store.set("new", 1);
    store.remove("kept");
    EXPECT_EQ(store.object("kept"), SettingsValue(true));
    EXPECT_FALSE(store.object("new"));
}

TEST(SettingsStore, UnreadableValueIsAbsentWhileOthersStay) {
    TempFolder folder;
    auto path = folder.path() / "s.json";
    // Each bad entry fails in its own way: invalid encoded data, an unknown tag, and 2^64 - 1,
    // which is beyond a signed 64-bit integer. JSON has no number for infinity, so "inf" arrives
    // as tagged text and is a valid value.
    std::ofstream(path) << R"({"good": 3, "badData": {"data": "!!"}, "unknownTag": {"x": 1},
                               "huge": 18446744073709551615, "tagged": {"real": "inf"}})";
    JsonSettingsStore store(path);
    EXPECT_EQ(store.integer("good"), 3);
    EXPECT_FALSE(store.object("badData"));
    EXPECT_FALSE(store.object("unknownTag"));
    EXPECT_FALSE(store.object("huge"));
    EXPECT_TRUE(std::isinf(*store.object("tagged")->real()));
}

TEST(SettingsStore, TwoProcessesSeeEachOthersWrites) {
    TempFolder folder;
    auto path = folder.path() / "shared.json";
    // Two stores on one path play the two processes. Each has to notice what the other has written
    // since it was opened.
    JsonSettingsStore application(path), extension(path);
    application.set("a", "from app");
    EXPECT_EQ(extension.string("a"), "from app");
    extension.set("b", false);
    // The writer re-reads before writing, so neither write loses the other's key.
    EXPECT_EQ(application.string("a"), "from app");
    EXPECT_EQ(application.object("b"), SettingsValue(false));
}

TEST(SettingsStore, InMemoryDoubleBehavesLikeTheFile) {
    InMemorySettingsStore store;
    store.set("n", 0);
    // Reading a zero as a boolean gives false, but the stored value remains an integer.
    EXPECT_EQ(store.object("n")->kind(), Kind::integer);
    EXPECT_FALSE(store.boolValue("n"));
    store.remove("n");
    EXPECT_FALSE(store.object("n"));
}

TEST(SettingsValue, PlatformBooleanReading) {
    struct Case {
        SettingsValue value;
        bool expected;
    };
    // Numbers are true unless zero. In the text rows, leading spaces, a sign and zeroes are passed
    // over, and then y, t or a non-zero digit means true: "-0001" reaches the 1, while "+0" finds
    // nothing. Data, dates and arrays are false even when they are not empty.
    const Case cases[] = {
        {true, true},        {false, false},      {0, false},          {2, true},           {0.0, false},
        {0.5, true},         {"yes", true},       {"YES", true},       {"no", false},       {"true", true},
        {"false", false},    {"  t", true},       {"1", true},         {"0", false},        {"-0001", true},
        {"+0", false},       {"007", true},       {"", false},         {"x", false},        {Bytes{1}, false},
        {Date{1}, false},    {SettingsValue::Array{true}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.boolValue(), c.expected) << settings_coding::encode(c.value).dump();
    }
}

TEST(AppGroup, ContainerOverrideAndXdgLocation) {
    TempFolder folder;
    AppGroup::setContainerOverrideForTesting(folder.path() / "group");
    auto container = AppGroup::containerURL();
    ASSERT_TRUE(container);
    EXPECT_TRUE(std::filesystem::is_directory(*container));
    // Drops the shared instance so that the next call builds one in the container chosen above.
    UserDefaults::setSharedForTesting(nullptr);
    auto shared = UserDefaults::shared();
    ASSERT_TRUE(shared);
    shared->set("k", 1);
    EXPECT_TRUE(std::filesystem::exists(*container / "Preferences" / "group.qx.lume.calvento.shared.json"));
    // The override has to go first, or the XDG location below would not be consulted.
    AppGroup::setContainerOverrideForTesting(std::nullopt);

    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer from getenv. The pointer is afterwards
    // tested only for null, which tells an unset variable from an empty one.
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    EXPECT_EQ(AppGroup::containerURL(), folder.path() / "data" / "Calvento" / "group.qx.lume.calvento.shared");
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

// The variable moves every database copy, the queue and the backups: only a folder of the
// user's own, closed to others, is taken; one it makes is made so.
TEST(AppGroup, TheVariableNamesOnlyAPrivateFolderOfTheUsersOwn) {
    TempFolder folder;
    const char* old = std::getenv("CALVENTO_APP_GROUP_CONTAINER");
    std::string saved = old ? old : "";
    auto use = [](const std::filesystem::path& path) {
        ::setenv("CALVENTO_APP_GROUP_CONTAINER", path.c_str(), 1);
        return AppGroup::containerURL();
    };
    // Neither of the two folder levels exists, so both have to be created.
    auto made = folder.path() / "made" / "container";
    EXPECT_EQ(use(made), made);
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    struct Row {
        const char* name;
        mode_t mode;
        bool accepted;
    };
    // Any right for the group or others is enough for refusal, even the lone execute bit of 0701.
    // The mode is set by chmod because the umask would alter the one given at creation.
    for (const auto& row : {Row{"0700", 0700, true}, Row{"0750", 0750, false}, Row{"0755", 0755, false},
                            Row{"0701", 0701, false}, Row{"1777", 01777, false}}) {
        auto path = folder.path() / (std::string("mode-") + row.name);
        std::filesystem::create_directory(path);
        ::chmod(path.c_str(), row.mode);
        EXPECT_EQ(use(path).has_value(), row.accepted) << row.name;
    }
    // The link leads to the folder accepted in the loop above, so only its being a link can cause
    // the refusal.
    auto target = folder.path() / "mode-0700";
    auto link = folder.path() / "link";
    std::filesystem::create_directory_symlink(target, link);
    EXPECT_FALSE(use(link)) << "a link in the folder's place";
    auto foreign = folder.path() / "foreign";
    std::filesystem::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    // Only root can give a folder away. Its mode is 0700, so the owner is the one thing left to
    // object to.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(use(foreign)) << "another user's folder";
    }
    if (old) ::setenv("CALVENTO_APP_GROUP_CONTAINER", saved.c_str(), 1); else ::unsetenv("CALVENTO_APP_GROUP_CONTAINER");
}

}  // namespace
}  // namespace tessaly
