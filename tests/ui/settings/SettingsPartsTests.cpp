/*
 * Tests the smaller parts of the settings window: AutoFill hints, the browser extension section,
 * feedback mail links, version texts and credits, release notes and acknowledgments. Texts, links
 * and lookups are mainly checked through case tables. The browser section runs a real model over
 * an in-memory secret backend, a local notification center and settings files in a temporary
 * folder. There a change is stored, then announced, and an observing model reloads on the
 * announcement. That environment sets no worker pool or main queue, and the tests expect results
 * as soon as a call returns.
 */
#include <gtest/gtest.h>

#include <set>

#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/session/DatabaseOpenFailure.hpp"
#include "Tessaly/ui/settings/Acknowledgments.hpp"
#include "Tessaly/ui/settings/AutoFillSettings.hpp"
#include "Tessaly/ui/settings/BrowserExtensionSettings.hpp"
#include "Tessaly/ui/settings/FeedbackMail.hpp"
#include "Tessaly/ui/settings/WhatsNew.hpp"
#include "ui/settings/SettingsFiles.hpp"

namespace tessaly::ui {
namespace {

// MARK: AutoFill

DatabaseReference database(bool autoFill) {
    // The random id keeps several references in one list distinct although they share a file name.
    DatabaseReference reference;
    reference.id = Uuid::random();
    reference.filename = "a.kdbx";
    reference.autoFillEnabled = autoFill;
    return reference;
}

TEST(AutoFillSettingsTest, StatusAndHints) {
    namespace A = AutoFillSettings;
    struct Case {
        const char* name;
        // Three states: nullopt gives no hint about the provider, false puts hintNotEnabled first,
        // and true adds nothing.
        std::optional<bool> provider;
        bool quick;
        std::vector<bool> databases;
        std::vector<std::string_view> hints;
    };
    const Case cases[] = {
        {"no databases, quick on", std::nullopt, true, {}, {A::hintNoneSelected}},
        {"quick off hides 2 and 3", std::nullopt, false, {true, true}, {}},
        {"one selected: neither", std::nullopt, true, {true, false}, {}},
        {"two selected: one at a time", std::nullopt, true, {true, true, false}, {A::hintOneAtATime}},
        {"provider off stands above", false, true, {false}, {A::hintNotEnabled, A::hintNoneSelected}},
        {"provider on adds nothing", true, true, {true, true}, {A::hintOneAtATime}},
        {"provider off, quick off", false, false, {}, {A::hintNotEnabled}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DatabaseReference> databases;
        for (bool flag : c.databases) databases.push_back(database(flag));
        // With quick on, the number of flagged databases picks the hint: none gives
        // hintNoneSelected, one gives nothing, and {true, true, false} counts two and gives
        // hintOneAtATime. The vectors are compared in order, so the provider's hint has to come
        // before the others.
        EXPECT_EQ(A::databaseHints(c.provider, c.quick, databases), c.hints);
    }
    EXPECT_EQ(A::statusText(std::nullopt), "\u2014");
    EXPECT_EQ(A::statusText(true), "On");
    EXPECT_EQ(A::statusText(false), "Off");
    EXPECT_FALSE(A::statusExplanation(std::nullopt));
    EXPECT_EQ(A::statusExplanation(true), A::enabledExplanation);
    EXPECT_EQ(A::statusExplanation(false), A::notEnabledExplanation);
}

// MARK: browser extension

struct BrowserSectionTest : ::testing::Test {
    // Declared first, so the temporary stores are installed before the other members are built and
    // withdrawn after those are gone.
    testing::SettingsFiles files;
    NotificationCenter center;
    // Shared by every store the fixture makes, so a pairing saved through one store object is
    // found by the next.
    std::shared_ptr<InMemorySecretBackend> backend = std::make_shared<InMemorySecretBackend>();
    Date now = Date::fromUnixSeconds(1'800'000'000);  // 2027-01-15 08:00 UTC

    // The closures hold this and the environment points at center, so a model built from it must
    // not outlive the fixture. The fixed locale keeps the expected texts independent of the
    // machine's language.
    BrowserExtensionSettingsModel::Environment environment() {
        BrowserExtensionSettingsModel::Environment environment;
        environment.makeStore = [this] {
            return std::make_shared<BrowserBridgePairingStore>(backend, "qx.lume.calvento.browser-pairing", &center);
        };
        environment.notifications = &center;
        environment.now = [this] { return now; };
        environment.locale = "en_US";
        return environment;
    }
    // Saves through a store of its own, past any model, as a pairing made elsewhere would arrive.
    // The creation date has to be set on the backend before the save, since it supplies the
    // Connected date and the order of the rows.
    void pair(const std::string& id, const std::string& name, Date at) {
        backend->setCreationDate(at);
        BrowserBridgePairingStore(backend, "qx.lume.calvento.browser-pairing", &center)
            .savePairing(id, Bytes(32, 7), name);
    }
};

TEST_F(BrowserSectionTest, SwitchStoresThenAnnouncesOnceAndOpeningWritesNothing) {
    int posts = 0;
    std::vector<std::optional<SettingsValue>> storedAtPost;
    auto token = center.addObserver(std::string(SettingsService::Keys::browserExtensionSettingDidChange), [&] {
        ++posts;
        // Reads the store at the moment of the announcement. Had the post come first, this would
        // catch a missing or older value.
        storedAtPost.push_back(files.standard->object(SettingsService::Keys::browserExtensionEnabled));
    });
    BrowserExtensionSettingsModel model(environment());
    EXPECT_FALSE(model.isEnabled());
    // Both files read as empty, so only the separator remains: neither building the model nor
    // asking isEnabled may write a default.
    EXPECT_EQ(files.contents(), "\n--\n");
    model.setEnabled(true);
    // Repeats the value already held, which must not announce again; posts stays at 1.
    model.setEnabled(true);
    EXPECT_EQ(posts, 1);
    model.setEnabled(false);
    EXPECT_EQ(posts, 2);
    // Switching off stores an explicit false and does not remove the key.
    EXPECT_EQ(files.standard->object(SettingsService::Keys::browserExtensionEnabled), SettingsValue(false));
    // Each announcement comes after its value is stored.
    EXPECT_EQ(storedAtPost, (std::vector<std::optional<SettingsValue>>{SettingsValue(true), SettingsValue(false)}));
}

TEST_F(BrowserSectionTest, RowsOnAFixedClockInUSEnglish) {
    // Only the first four characters of the 64 reach the row, in upper case: a1b2 followed by c's
    // is shown as ID A1B2.
    std::string first = "a1b2" + std::string(60, 'c');
    std::string second = "ffee" + std::string(60, '0');
    // The newer pairing is saved first, so the order of saving cannot produce the expected rows.
    // Three days before 15 January is the 12th, and ten days before is the 5th.
    pair(second, "Chrome", now.advanced(-86400 * 3));
    pair(first, "", now.advanced(-86400 * 10));
    BrowserBridgePairingStore(backend, "qx.lume.calvento.browser-pairing", &center)
        .recordUse(second, now.advanced(-3600));
    BrowserExtensionSettingsModel model(environment());
    auto rows = model.rows();
    ASSERT_EQ(rows.size(), 2u);
    // Oldest first.
    EXPECT_EQ(rows[0].id, first);
    // Paired with an empty name, so the row falls back to Browser, in the accessible name of its
    // remove button too.
    EXPECT_EQ(rows[0].title, "Browser");
    EXPECT_EQ(rows[0].removeAccessibleName, "Remove Browser");
    // The hour matches the UTC hour of now. The character before AM is a narrow no-break space
    // (U+202F), and an ordinary space would not compare equal.
    EXPECT_EQ(rows[0].detail, "ID A1B2 \u00B7 Connected Jan 5, 2027, 8:00\u202FAM");
    EXPECT_FALSE(rows[0].lastUsed) << "never used: two lines";
    EXPECT_EQ(rows[1].title, "Chrome");
    EXPECT_EQ(rows[1].detail, "ID FFEE \u00B7 Connected Jan 12, 2027, 8:00\u202FAM");
    EXPECT_EQ(rows[1].lastUsed, "Last used 1 hour ago");

    struct Case {
        double secondsAgo;
        const char* text;
    };
    // These go straight to row with a made-up pairing, without a store. Exactly 86400 seconds
    // gives the word yesterday, while three days and 30 seconds are counted out.
    const Case relative[] = {{86400, "Last used yesterday"}, {86400 * 3, "Last used 3 days ago"}, {30, "Last used 30 seconds ago"}};
    for (const auto& c : relative) {
        BrowserBridgePairingStore::Pairing pairing{first, "Brave", now, now.advanced(-c.secondsAgo)};
        EXPECT_EQ(BrowserExtensionSettingsModel::row(pairing, now, "en_US").lastUsed, c.text);
    }
}

TEST_F(BrowserSectionTest, RemovalReloadsThroughTheAnnouncementOnlyWhileObserved) {
    std::string id = std::string(64, 'a');
    pair(id, "Brave", now);
    BrowserExtensionSettingsModel model(environment());
    ASSERT_EQ(model.pairings().size(), 1u);
    // The removal does not touch the model's list; only a reload brings the list up to date, and
    // nothing triggers one yet.
    model.remove(id);
    EXPECT_EQ(model.pairings().size(), 1u) << "not observing: the list waits";
    // Puts the pairing back before observing starts, so the next removal has something to remove
    // and announce.
    pair(id, "Brave", now);
    model.startObserving();
    model.remove(id);
    EXPECT_TRUE(model.pairings().empty()) << "the announcement reloaded it";
    pair(id, "Brave", now);
    EXPECT_EQ(model.pairings().size(), 1u) << "a new pairing shows while open";
    model.stopObserving();
    // Removed through a separate store once observing has ended: the model gets no reload and
    // keeps the row it had.
    BrowserBridgePairingStore(backend, "qx.lume.calvento.browser-pairing", &center).removePairing(id, true);
    EXPECT_EQ(model.pairings().size(), 1u);
}

// MARK: mail

TEST(FeedbackMailTest, LinksEscapeEverythingButTheUnreservedSet) {
    using FeedbackMail::mailtoURL;
    const std::string_view to = "feedback@calvento.example";
    struct Case {
        const char* name;
        std::string subject;
        std::string body;
        std::optional<std::string> url;
    };
    // Escaping works on UTF-8 bytes: U+00E9 is the two bytes C3 A9 and becomes %C3%A9, while - . _
    // ~ pass unchanged. A space becomes %20 and never a plus sign. An empty subject or body drops
    // its whole parameter, so a body alone follows the question mark directly.
    const Case cases[] = {
        {"subject only", "Calvento Support", "", "mailto:feedback@calvento.example?subject=Calvento%20Support"},
        {"body only", "", "hi", "mailto:feedback@calvento.example?body=hi"},
        {"neither", "", "", "mailto:feedback@calvento.example"},
        {"spaces stay", " ", "", "mailto:feedback@calvento.example?subject=%20"},
        {"marks and letters", "a&b=c+d?e", "line\nnext \u00E9-._~",
         "mailto:feedback@calvento.example?subject=a%26b%3Dc%2Bd%3Fe&body=line%0Anext%20%C3%A9-._~"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mailtoURL(c.subject, c.body, to), c.url);
    }
    // No address, or one that would change the link, forms no link at all.
    for (std::string_view address : {"", "nobody", "a@b?cc=x@y", "a@b\nBcc: x", "a b@c"}) {
        // One has no @, one carries a question mark that would begin the link's fields early, and
        // others contain a line break or a space. They are turned down whole and not escaped into
        // something usable.
        EXPECT_FALSE(mailtoURL("Calvento Feedback", "", address)) << address;
    }
    EXPECT_EQ(FeedbackMail::configuredAddress(), "") << "the default build has no address";
    EXPECT_FALSE(mailtoURL("Calvento Feedback", "")) << "and so no link";
}

TEST(FeedbackMailTest, OpenFailureMailCarriesTheSentenceThenTheReport) {
    DatabaseOpenFailure failure;
    failure.title = "Wrong Password";
    failure.summary = "The password & key file do not match.";
    failure.technicalDetails = "bad key [kdbx 1]";
    failure.errorCode = "auth.invalid_key";
    failure.category = DatabaseOpenFailure::Category::authentication;
    auto url = FeedbackMail::openFailureURL(failure, "feedback@calvento.example");
    ASSERT_TRUE(url);
    // The lead sentence, two blank lines, then the report. This text is built with
    // escapeQueryValue itself, so the last check spells out the three line breaks as %0A.
    std::string expectedBody = FeedbackMail::escapeQueryValue("Calvento couldn't open my database.\n\n\n" + failure.reportText());
    EXPECT_EQ(*url, "mailto:feedback@calvento.example?subject=Calvento%20Feedback&body=" + expectedBody);
    EXPECT_NE(url->find("database.%0A%0A%0A"), std::string::npos);
}

// The settings' line always names a build, "dev" standing in; the panel shows a build
// version only when there is one.
TEST(AboutTest, VersionLinesAndCredits) {
    using Version = std::optional<std::string_view>;
    struct Case {
        Version version, commit;
        std::string line;
        About::PanelVersion panel;
    };
    // The commit is trimmed, and counts as missing if nothing is left: " f00d\n" gives f00d,
    // blanks alone give dev. The version is not trimmed, so " 1.2 " keeps its spaces and the line
    // has two before (dev). A missing version shows as an en dash.
    const Case cases[] = {
        {"1.2.0", "abc123", "1.2.0 (abc123)", {"1.2.0", "abc123"}},
        {"1.2.0", std::nullopt, "1.2.0 (dev)", {"1.2.0", std::nullopt}},
        {"1.2.0", "  \n\t", "1.2.0 (dev)", {"1.2.0", std::nullopt}},
        {std::nullopt, "", "\u2013 (dev)", {"\u2013", std::nullopt}},
        {"1.2.0", " f00d\n", "1.2.0 (f00d)", {"1.2.0", "f00d"}},
        {std::nullopt, "abc", "\u2013 (abc)", {"\u2013", "abc"}},
        {" 1.2 ", std::nullopt, " 1.2  (dev)", {" 1.2 ", std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(About::bundleVersionText(c.version, c.commit), c.line);
        EXPECT_EQ(About::panelVersion(c.version, c.commit), c.panel) << c.line;
    }
    auto credits = About::credits();
    EXPECT_EQ(credits.find("modified version"), std::string::npos) << "this program is no one's modified version";
    EXPECT_NE(credits.find("GNU General Public License version 3"), std::string::npos);
    EXPECT_NE(credits.find("Breeze icons"), std::string::npos) << "the bundled symbols' credit";
    EXPECT_TRUE(credits.ends_with(".\n\nOpen-source components and their licenses are listed in Settings \u203A About "
                                  "\u203A Acknowledgments."))
        << credits;
    // The argument takes the place of the closing paragraph: with it the credits end in the given
    // text, without it in the pointer to the Acknowledgments.
    EXPECT_TRUE(About::credits("Translated.").ends_with("later.\n\nTranslated."));
    EXPECT_EQ(About::sourceRepositoryURL(), "");
    EXPECT_EQ(credits.find("http"), std::string::npos) << "no source address in this build";
}

// MARK: What's New

TEST(WhatsNewTest, CatalogueByExactVersionAndPlatform) {
    // Turns a missing release into an empty list, so unknown versions can stand in the same table
    // with {} as their expected ids.
    auto ids = [](const std::optional<WhatsNewRelease>& release) {
        std::vector<std::string> out;
        if (release) {
            for (const auto& feature : release->features) out.push_back(feature.id);
        }
        return out;
    };
    using P = WhatsNewPlatform;
    struct Case {
        const char* version;
        P platform;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"1.16.0", P::macOS, {"native-mac-app-mac", "duplicate-entry-mac", "copy-from-list-mac"}},
        {"1.16.0", P::iOS, {"native-mac-app", "duplicate-entry", "copy-from-list"}},
        {"1.15.0", P::macOS, {"merge-changes", "move-to-group", "database-encryption-options"}},
        {"1.14.0", P::macOS, {"change-master-key", "totp-enrollment-mac", "chinese-localization"}},
        {"1.14.0", P::iOS, {"change-master-key", "totp-enrollment", "chinese-localization"}},
        {"1.13.1", P::macOS, {"export-copy", "device-backups"}},
        {"1.13.0", P::macOS, {"entry-icons"}},
        {"1.13.0", P::iOS, {"file-sharing", "entry-icons", "autofill-create-credential"}},
        {"1.12.0", P::macOS, {"group-editor", "entry-folder-context", "french-spanish-localization"}},
        {"1.12.0", P::iOS, {"group-editor", "passkey-registration", "entry-folder-context", "french-spanish-localization"}},
        {"1.11.0", P::macOS, {"entry-history", "tag-browser", "autofill-possible-matches", "group-icons"}},
        {"1.10.4", P::macOS, {"autofill-all-databases", "autofill-hidden-groups", "community-contributors"}},
        {"1.10.3", P::macOS, {"database-file-details"}},
        {"1.10.3", P::iOS, {"database-file-details", "reliability-improvements"}},
        {"1.10.2", P::macOS, {"feedback-options", "german-localization", "keeotp-codes"}},
        {"1.10.1", P::macOS, {"database-compatibility", "local-webdav"}},
        {"1.10.1", P::iOS, {"database-compatibility", "local-webdav", "autofill-setup"}},
        {"1.16", P::macOS, {}},
        {"2.0.0", P::macOS, {}},
        {"1.16.0 ", P::macOS, {}},
        {"1.16.0.1", P::macOS, {}},
        {CALVENTO_PROGRAM_VERSION, P::macOS, {}},
        {CALVENTO_PROGRAM_VERSION, P::iOS, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version));
        auto release = WhatsNewRelease::catalog(c.version, c.platform);
        EXPECT_EQ(ids(release), c.ids);
        if (release) {
            EXPECT_EQ(release->version, c.version);
        }
    }
    auto release = WhatsNewRelease::catalog("1.16.0", P::macOS);
    EXPECT_EQ(release->features[2].detail,
              "Right-click an entry in the list to copy its username or password. Copying a password still asks you to "
              "confirm it\u2019s you.");
    EXPECT_EQ(release->features[0].systemImage, "macbook");
    // Every known version has notes on both platforms, and ids are unique within a release.
    for (auto version : WhatsNewRelease::knownVersions()) {
        for (auto platform : {P::iOS, P::macOS}) {
            auto notes = WhatsNewRelease::catalog(version, platform);
            ASSERT_TRUE(notes) << version;
            auto list = ids(notes);
            // A set drops repeats, so equal sizes mean that no id occurs twice.
            EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size());
        }
    }
    // Matches the eleven versions that have notes in the table above, so a new release needs both
    // its rows and a new count here.
    EXPECT_EQ(WhatsNewRelease::knownVersions().size(), 11u);
}

TEST(WhatsNewTest, PresentedVersionsAreASortedSet) {
    InMemorySettingsStore store;
    // Dereferences array() and text() unchecked, so it may run only while the key is absent or
    // holds an array of strings. The last step below stores a plain string and calls this only
    // after markPresented has replaced it.
    auto stored = [&] {
        std::vector<std::string> out;
        if (auto value = store.object(WhatsNewRelease::presentedVersionsKey)) {
            for (const auto& item : *value->array()) out.push_back(*item.text());
        }
        return out;
    };
    // The result tells whether the version was newly added: true here, false for the repeat two
    // lines on, which leaves the set as it is.
    EXPECT_TRUE(WhatsNewRelease::markPresented("1.15.0", store));
    EXPECT_EQ(stored(), std::vector<std::string>{"1.15.0"});
    EXPECT_FALSE(WhatsNewRelease::markPresented("1.15.0", store));

    // Seeded out of order. The result is sorted as text, not by version number: 1.10.4 and 1.11.0
    // come before 1.9.0 because their third character, 1, sorts before 9.
    store.set(WhatsNewRelease::presentedVersionsKey, SettingsValue::Array{SettingsValue("1.9.0"), SettingsValue("1.11.0")});
    EXPECT_TRUE(WhatsNewRelease::markPresented("1.10.4", store));
    EXPECT_EQ(stored(), (std::vector<std::string>{"1.10.4", "1.11.0", "1.9.0"}));

    // Repeats already in the store are folded when the list is written again: two entries of 1.9.0
    // leave one.
    store.set(WhatsNewRelease::presentedVersionsKey, SettingsValue::Array{SettingsValue("1.9.0"), SettingsValue("1.9.0")});
    EXPECT_TRUE(WhatsNewRelease::markPresented("1.12.0", store));
    EXPECT_EQ(stored(), (std::vector<std::string>{"1.12.0", "1.9.0"}));

    // A bare string, not an array. Were it taken for a list holding 1.12.0, the call below would
    // return false.
    store.set(WhatsNewRelease::presentedVersionsKey, SettingsValue("1.12.0"));
    EXPECT_TRUE(WhatsNewRelease::markPresented("1.12.0", store)) << "another type counts as empty";
    EXPECT_EQ(stored(), std::vector<std::string>{"1.12.0"});
}

// MARK: acknowledgments

TEST(AcknowledgmentsTest, LibrariesMapToTheirRows) {
    struct Case {
        const char* library;
        const char* component;
    };
    // The names vary in what surrounds the part that counts: a number after .so, or one inside the
    // name as in libgio-2.0 and libsecret-1. Modules lead to the row of their project, so
    // libxcb-xtest gives xcb and libxkbcommon-x11 gives xkbcommon.
    const Case cases[] = {
        {"libQt6Widgets.so.6", "qt6"},   {"libcrypto.so.3", "openssl"}, {"libargon2.so.1", "argon2"},
        {"libgcrypt.so.20", "libgcrypt"}, {"libgpg-error.so.0", "libgpg-error"}, {"libz.so.1", "zlib"},
        {"libicui18n.so.72", "icu"},     {"libexpat.so.1", "expat"},     {"libcurl.so.4", "curl"},
        {"libpsl.so.5", "libpsl"},       {"libsecret-1.so.0", "libsecret"}, {"libgio-2.0.so.0", "glib"},
        {"libxkbcommon-x11.so.0", "xkbcommon"}, {"libxcb-xtest.so.0", "xcb"}, {"libGLX.so.0", "glvnd"},
    };
    for (const auto& c : cases) {
        const auto* component = componentForLibrary(c.library);
        ASSERT_TRUE(component) << c.library;
        EXPECT_EQ(component->id, c.component) << c.library;
    }
    // libzstd begins with libz, which the table maps to zlib, so a match has to end at the end of
    // the library's name.
    EXPECT_FALSE(componentForLibrary("libzstd.so.1")) << "a prefix is no match for another library";
    std::set<std::string_view> ids;
    for (const auto& component : acknowledgedComponents()) {
        // insert reports whether the id was new, so this checks uniqueness and fills the set that
        // the last loop searches.
        EXPECT_TRUE(ids.insert(component.id).second) << component.id;
        EXPECT_FALSE(component.license.empty()) << component.id;
        // Looks in the source tree named at build time, so the sources must still be in place when
        // the test runs.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(CALVENTO_SOURCE_DIR) / "Tessaly/ui/settings/notices" /
                                            std::string(component.notice)))
            << component.id;
    }
    // Apart from libgpg-error, these have no row in the library table above, so their presence is
    // checked by name here.
    for (auto needed : {"nlohmann-json", "publicsuffix", "libgpg-error", "breeze-icons"}) EXPECT_TRUE(ids.count(needed)) << needed;
}

}  // namespace
}  // namespace tessaly::ui
