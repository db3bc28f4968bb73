/*
 * Holds the release notes as one compile-time table and answers lookups by scanning it from top to
 * bottom, so the order of the rows is the order callers see for both features and versions. A
 * platform marker on each row is widened into a set, which decides whether the row is kept and
 * then travels with the feature. The versions already presented live apart from the table, as an
 * array of texts in the settings store, which is read, extended and written back whole. Looking up
 * a release records nothing; marking it as presented is a separate call.
 */
#include "Tessaly/ui/settings/WhatsNew.hpp"

#include <algorithm>

namespace tessaly::ui {

namespace {
// The platforms a row is meant for, as a plain marker. A filled std::set cannot be part of a
// constexpr table, so the rows carry this and platformsOf makes the set when a feature is built.
enum class On { iOS, macOS, both };

// One feature of one release. The views point at string literals, which last as long as the
// program, so they can be handed out without a copy. Rows are filled by position and five of the
// six members share a type, so two texts in the wrong order would still compile.
struct Row {
    std::string_view version;
    std::string_view id;
    std::string_view title;
    std::string_view systemImage;
    On platforms;
    std::string_view detail;
};

// Newest version first, with the rows of a version together; knownVersions takes its order from
// this. A feature worded differently for each platform has two rows with distinct ids, such as
// "duplicate-entry" for iOS and "duplicate-entry-mac" for macOS, while a row marked both gives the
// same text to either. A new release belongs at the top, and its version must be spelled the same
// way in each of its rows.
constexpr Row rows[] = {
    {"1.16.0", "native-mac-app", "Calvento is now on Mac", "macbook", On::iOS,
     "Find Calvento on the Mac App Store. The native Mac app runs on macOS 15 or later, with AutoFill and your local "
     "and WebDAV databases."},
    {"1.16.0", "native-mac-app-mac", "Calvento is now on Mac", "macbook", On::macOS,
     "This is the new native Mac app, with AutoFill and your local and WebDAV databases."},
    {"1.16.0", "duplicate-entry", "Duplicate an entry", "plus.square.on.square", On::iOS,
     "Touch and hold an entry and choose Duplicate to start a new entry already filled in from it."},
    {"1.16.0", "duplicate-entry-mac", "Duplicate an entry", "plus.square.on.square", On::macOS,
     "Right-click an entry and choose Duplicate to start a new entry already filled in from it."},
    {"1.16.0", "copy-from-list", "Copy without opening an entry", "doc.on.doc", On::iOS,
     "Touch and hold an entry in the list to copy its username or password. Copying a password still asks for Face "
     "ID, Touch ID, or your passcode."},
    {"1.16.0", "copy-from-list-mac", "Copy without opening an entry", "doc.on.doc", On::macOS,
     "Right-click an entry in the list to copy its username or password. Copying a password still asks you to "
     "confirm it\u2019s you."},
    {"1.15.0", "merge-changes", "Merge changes instead of choosing", "arrow.triangle.merge", On::both,
     "When another device changed your database while you were editing, the save prompt now offers Merge Changes. "
     "Both sets of edits are combined the way KeePass and KeePassXC do, so neither has to be thrown away."},
    {"1.15.0", "move-to-group", "Move entries and groups", "folder", On::both,
     "Entries and groups now offer a Move to Group action that files them somewhere else. Moves travel with your "
     "database, so your other devices and other KeePass apps see them too."},
    {"1.15.0", "database-encryption-options", "Choose your encryption", "lock.shield", On::both,
     "A new Advanced section in the New Database form lets you pick AES-256 or ChaCha20, and how much work it takes "
     "to unlock \u2014 Balanced, Strong, or Maximum. The default is unchanged."},
    {"1.14.0", "change-master-key", "Change your master password", "lock.rotation", On::both,
     "Set a new master password, or add, replace, or remove a key file, right from Database Details. A backup under "
     "the old key is kept, and biometric unlock keeps working."},
    {"1.14.0", "totp-enrollment", "Set up verification codes", "qrcode.viewfinder", On::iOS,
     "Scan a QR code, paste a setup link, or type a key to add a verification code while editing an entry. Codes are "
     "saved in your database, so they work in other KeePass apps too."},
    {"1.14.0", "totp-enrollment-mac", "Set up verification codes", "timer", On::macOS,
     "Paste a setup link or type a key to add a verification code while editing an entry. Codes are saved in your "
     "database, so they work in other KeePass apps too."},
    {"1.14.0", "chinese-localization", "Use Calvento in Chinese", "globe", On::both,
     "Calvento is now fully translated into Simplified and Traditional Chinese throughout the app and AutoFill."},
    {"1.13.1", "export-copy", "Export a copy of your database", "square.and.arrow.up", On::both,
     "Databases now offer Export Copy\u2026 \u2014 from the database list and from Database Details \u2014 to save a "
     "copy under a timestamped name. Handy for merging changes with another KeePass app when a cloud upload is "
     "stuck."},
    {"1.13.1", "device-backups", "Reach your on-device backups", "clock.arrow.circlepath", On::both,
     "Database Details now lists the last five backups Calvento made on this device before saving or replacing a "
     "database, and each one can be exported."},
    {"1.13.0", "file-sharing", "Copy databases from your computer", "folder.badge.plus", On::iOS,
     "Calvento's Documents folder now appears in Finder and Windows File Sharing. Drop a .kdbx file there and it "
     "joins your database list automatically."},
    {"1.13.0", "entry-icons", "Give your entries their own icons", "paintpalette", On::both,
     "Choose an entry's icon from the KeePass icon set or your database's custom icons \u2014 or download the "
     "website's own icon. Your choice is saved in the database, so it shows up everywhere."},
    {"1.13.0", "autofill-create-credential", "Create credentials right from AutoFill", "person.badge.plus", On::iOS,
     "Signing up somewhere new? The AutoFill picker's + button starts a new entry pre-filled with the site and a "
     "generated password, and fills it as soon as you save."},
    {"1.12.0", "group-editor", "Edit groups in one place", "square.and.pencil", On::both,
     "Rename a group, organize it with tags, choose an icon, add notes, and control whether its entries appear in "
     "Search and AutoFill."},
    {"1.12.0", "passkey-registration", "Save new passkeys with Calvento", "person.badge.key", On::iOS,
     "Choose Calvento when an app or website offers to add a passkey, and save it directly to your default AutoFill "
     "database."},
    {"1.12.0", "entry-folder-context", "See where every entry belongs", "folder", On::both,
     "Search results and the tag browser now show the folder each entry lives in, so similarly named entries are "
     "easier to tell apart."},
    {"1.12.0", "french-spanish-localization", "Use Calvento in French or Spanish", "globe", On::both,
     "Calvento is now fully translated into French and Spanish throughout the app and AutoFill."},
    {"1.11.0", "entry-history", "See and restore earlier versions", "clock.arrow.circlepath", On::both,
     "Browse the earlier versions of an entry and restore one. The current contents are kept, so you can undo it."},
    {"1.11.0", "tag-browser", "Browse your entries by tag", "tag", On::both,
     "Find entries by the tags you already use, including tags inherited from their group. Search by tag, and pick "
     "from suggestions while editing."},
    {"1.11.0", "autofill-possible-matches", "Clearer AutoFill suggestions", "checkmark.shield", On::both,
     "Exact matches for a site are listed apart from possible matches on related subdomains. A possible match is "
     "never filled unless you pick it."},
    {"1.11.0", "group-icons", "Give your groups their own icons", "paintpalette", On::both,
     "Choose from the standard KeePass icon set so your groups are recognizable at a glance."},
    {"1.10.4", "autofill-all-databases", "AutoFill from all your databases", "rectangle.stack", On::both,
     "Get suggestions from every database at once, choose which ones AutoFill uses, and switch databases without "
     "leaving the AutoFill panel."},
    {"1.10.4", "autofill-hidden-groups", "Hide groups from AutoFill", "eye.slash", On::both,
     "Hide a group and its entries stop appearing when you fill passwords, while staying fully visible when you "
     "browse the database in the app."},
    {"1.10.4", "community-contributors", "Built with the community", "heart", On::both,
     "Thank you to the community contributors whose open-source work helped shape this release."},
    {"1.10.3", "database-file-details", "View database details", "doc.text", On::both,
     "See your database's format, file size, last update, encryption, key-derivation settings, and compression "
     "without unlocking it."},
    {"1.10.3", "reliability-improvements", "A more reliable Calvento", "checkmark.circle", On::iOS,
     "This update includes a broad set of fixes and refinements across unlocking, search, AutoFill, cloud sync, "
     "WebDAV, passkeys, one-time codes, and more."},
    {"1.10.2", "feedback-options", "Send richer feedback", "photo", On::both,
     "Attach a photo when it helps explain an issue, and optionally add an email address if you'd like a reply."},
    {"1.10.2", "german-localization", "Use Calvento in German", "globe", On::both,
     "Calvento is now fully translated into German throughout the app and AutoFill."},
    {"1.10.2", "keeotp-codes", "Use KeeOTP verification codes", "timer", On::both,
     "Calvento now recognizes one-time passwords saved by the KeeOTP and KeeOtp2 plugins, so you can use their "
     "verification codes normally."},
    {"1.10.1", "database-compatibility", "Open more KeePass databases", "lock.doc", On::both,
     "Calvento can now open older KeePass 3.1 vaults and databases protected with Twofish \u2014 and keeps their "
     "original encryption when you save."},
    {"1.10.1", "local-webdav", "Connect to local WebDAV servers", "network", On::both,
     "Use Calvento with a trusted local WebDAV server even when it doesn't support HTTPS. The option lives under "
     "Advanced and includes a clear security warning."},
    {"1.10.1", "autofill-setup", "Set up AutoFill more easily", "text.cursor", On::iOS,
     "If AutoFill is off, Calvento now lets you know and helps you turn it on right from your database list or "
     "Settings."},
};

// Makes a new set for each call, which lets catalog test it and then move it into the feature
// without touching the table.
std::set<WhatsNewPlatform> platformsOf(On on) {
    switch (on) {
        case On::iOS: return {WhatsNewPlatform::iOS};
        case On::macOS: return {WhatsNewPlatform::macOS};
        case On::both: return {WhatsNewPlatform::iOS, WhatsNewPlatform::macOS};
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point to
    // one added later. A value that falls through gets the empty set, which contains no platform,
    // and its row is then left out for every caller.
    return {};
}
}  // namespace

// Gathers each version where it first appears. The six rows of 1.16.0 yield one entry, and the
// whole table yields eleven, from 1.16.0 down to 1.10.1. The views refer to the literals in the
// table, so they stay valid after the vector is gone.
std::vector<std::string_view> WhatsNewRelease::knownVersions() {
    std::vector<std::string_view> versions;
    for (const auto& row : rows) {
        // Searching the versions found so far keeps the table's order. A std::set would also drop
        // duplicates, but it would sort by bytes and put "1.10.1" in front.
        if (std::find(versions.begin(), versions.end(), row.version) == versions.end()) versions.push_back(row.version);
    }
    return versions;
}

// Copies the matching rows into owned strings, so the result does not depend on the caller's
// version text. For "1.14.0" on macOS it passes over the iOS row "totp-enrollment" and returns
// three features: "change-master-key", "totp-enrollment-mac" and "chinese-localization".
std::optional<WhatsNewRelease> WhatsNewRelease::catalog(std::string_view version, WhatsNewPlatform platform) {
    WhatsNewRelease release;
    release.version = std::string(version);
    for (const auto& row : rows) {
        // Versions are compared as text, not as numbers: "1.16" does not find the rows of
        // "1.16.0".
        if (row.version != version) continue;
        // Not const, because the set is moved into the feature below. The membership test has to
        // come before that move, as the set's content cannot be relied on afterwards.
        auto platforms = platformsOf(row.platforms);
        if (!platforms.count(platform)) continue;
        release.features.push_back({std::string(row.id), std::string(row.title), std::string(row.detail),
                                    std::string(row.systemImage), std::move(platforms)});
    }
    // An unknown version and a known one with no rows for the platform both end here, so a release
    // that is returned has at least one feature.
    if (release.features.empty()) return std::nullopt;
    return release;
}

// Adds a version to the stored ones and writes to the store only when it was new. The version is
// not looked up in the table, so a text without release notes is recorded just the same.
bool WhatsNewRelease::markPresented(std::string_view version, SettingsStore& defaults) {
    std::set<std::string> presented;
    // A missing key, or a value that is not an array, leaves the set empty. The version then
    // counts as new, and the write at the end replaces whatever was stored.
    if (auto stored = defaults.object(presentedVersionsKey)) {
        if (const auto* array = stored->array()) {
            std::set<std::string> read;
            // The stored array is taken whole or not at all. With "1.15.0" followed by a number,
            // nothing is kept, and recording "1.16.0" then stores that version alone. Reading into
            // a separate set is what keeps the texts before the odd item from slipping through.
            bool allTexts = true;
            for (const auto& item : *array) {
                if (const auto* text = item.text()) {
                    read.insert(*text);
                } else {
                    allTexts = false;
                    break;
                }
            }
            if (allTexts) presented = std::move(read);
        }
    }
    // The second member of insert's result is false when the version was already there. Returning
    // at that point leaves the store untouched, so a repeated call causes no write.
    if (!presented.insert(std::string(version)).second) return false;
    SettingsValue::Array array;
    for (const auto& text : presented) array.push_back(SettingsValue(text));  // std::set keeps byte order
    defaults.set(presentedVersionsKey, SettingsValue(std::move(array)));
    return true;
}

}  // namespace tessaly::ui
