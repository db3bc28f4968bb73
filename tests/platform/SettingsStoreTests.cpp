#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Tessaly/platform/settings/AppGroup.hpp"
#include "Tessaly/platform/settings/SettingsCoding.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "platform/TempFolder.hpp"

namespace tessaly {
namespace {

using Kind = SettingsValue::Kind;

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
    auto path = folder.path() / "sub" / "settings.json";
    {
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
    EXPECT_FALSE(reread.string("int"));
    EXPECT_FALSE(reread.integer("real"));
    EXPECT_EQ(reread.data("data"), (Bytes{0, 1, 0xFE, 0xFF}));

    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the file remains: no temporary file, and no lock file once nobody holds it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST(SettingsStore, RemoveAndOverwrite) {
    TempFolder folder;
    JsonSettingsStore store(folder.path() / "s.json");
    store.set("k", "first");
    store.set("k", 7);
    EXPECT_EQ(store.integer("k"), 7);
    store.remove("k");
    store.remove("never-there");
    EXPECT_FALSE(store.object("k"));
}

TEST(SettingsStore, CorruptOrForeignFileReadsAsEmptyAndCanBeRewritten) {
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

TEST(SettingsStore, FileThatCannotBeReadIsNotOverwritten) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempFolder folder;
    auto path = folder.path() / "s.json";
    std::ofstream(path) << R"({"kept": true})";
    ::chmod(path.c_str(), 0);
    JsonSettingsStore store(path);
    EXPECT_FALSE(store.object("kept"));
    store.set("new", 1);
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(store.object("kept"), SettingsValue(true));
    EXPECT_FALSE(store.object("new"));
}

TEST(SettingsStore, AWriteThatCannotTakeTheLockChangesNothing) {
    TempFolder folder;
    auto path = folder.path() / "s.json";
    std::ofstream(path) << R"({"kept": true})";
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
    UserDefaults::setSharedForTesting(nullptr);
    auto shared = UserDefaults::shared();
    ASSERT_TRUE(shared);
    shared->set("k", 1);
    EXPECT_TRUE(std::filesystem::exists(*container / "Preferences" / "group.qx.lume.calvento.shared.json"));
    AppGroup::setContainerOverrideForTesting(std::nullopt);

    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    EXPECT_EQ(AppGroup::containerURL(), folder.path() / "data" / "Calvento" / "group.qx.lume.calvento.shared");
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace tessaly
