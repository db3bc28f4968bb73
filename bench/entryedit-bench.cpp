// The entry editor over a generated database: user-name suggestions typed one character at a
// time, and opening the editor's model with the database's tags. Prints one JSON line.
// Usage: entryedit-bench [ENTRIES] [TAGS] [TYPED USER NAME]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/ui/entryedit/EntryEditorModel.hpp"
#include "Tessaly/ui/entryedit/EntryRowActions.hpp"
#include "Tessaly/ui/entryedit/views/EntryEditView.hpp"

#include <QApplication>

using namespace tessaly;

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Folders of 100 entries; every entry carries two of the tags, user names repeat every 500.
KPGroupPtr makeTree(int entryCount, int tagCount, const SymmetricKey& key) {
    auto root = KPGroup::make(Uuid::random(), "Root");
    auto top = KPGroup::make(Uuid::random(), "Vault");
    root->groups.push_back(top);
    for (int i = 0; i < entryCount; i += 100) {
        auto folder = KPGroup::make(Uuid::random(), "Folder " + std::to_string(i / 100));
        for (int j = i; j < std::min(entryCount, i + 100); ++j) {
            KPEntry e;
            e.id = Uuid::random();
            e.title = "Account " + std::to_string(j) + " at service";
            e.username = "user" + std::to_string(j % 500) + "@example.com";
            e.password = EncryptedValue::seal(std::string_view("correct horse battery"), key);
            e.url = "https://login.service" + std::to_string(j) + ".example.com/signin";
            e.tags = {"tag " + std::to_string(j % tagCount), "tag " + std::to_string((j * 7 + 3) % tagCount)};
            folder->entries.push_back(std::move(e));
        }
        top->groups.push_back(folder);
    }
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    // The editor's widget is measured on the offscreen platform.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    const int entryCount = argc > 1 ? std::stoi(argv[1]) : 100000;
    const int tagCount = argc > 2 ? std::stoi(argv[2]) : 1000;
    const std::string typed = argc > 3 ? argv[3] : "user42@example";

    ManualClock clock;
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    ManualScheduler scheduler{clock};
    auto session = DatabaseViewModel::make(DatabaseReference{}, {mainQueue, workers, scheduler, clock});
    auto sessionKey = std::make_shared<const SymmetricKey>(SymmetricKey::random());
    auto tree = makeTree(entryCount, tagCount, *sessionKey);
    session->setRootGroup(tree);
    session->setCompositeKey(std::make_shared<const SymmetricKey>(SymmetricKey::random()));
    session->setSessionKey(sessionKey);
    session->setUnlockedMeta(KPMeta{});
    session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx4(1));
    session->setState(DatabaseViewModel::State::unlocked());
    session->rebuildIndexes();

    // The first query also folds the names; every later one must not.
    std::vector<double> keystrokes;
    for (std::size_t length = 1; length <= typed.size(); ++length) {
        auto start = std::chrono::steady_clock::now();
        auto names = session->usernameSuggestions(std::string_view(typed).substr(0, length), 8);
        keystrokes.push_back(msSince(start));
        if (names.size() > 8) return 1;
    }
    auto sorted = keystrokes;
    std::sort(sorted.begin(), sorted.end());

    // Opening the editor for an entry: the known tags sorted, the form seeded, the editor's
    // model made and its first suggestions read.
    const KPEntry& entry = tree->groups[0]->groups[0]->entries[0];
    auto start = std::chrono::steady_clock::now();
    auto knownTags = ui::EntryRowActions::knownTags(*session);
    auto form = ui::EntryEditViewModel::initEditing(entry, *sessionKey, knownTags,
                                                    session->inheritedTagsForEntry(entry.id));
    auto editor = ui::EntryEditorModel::make(form, session, {}, {});
    auto suggestions = form->availableTagSuggestions();
    auto sequence = editor->autoTypeInheritedSequence();
    const double openMs = msSince(start);

    // The widget: built, laid out and painted once, with every suggested tag as a chip. The
    // application has shown windows before: one editor without tags warms fonts and style.
    {
        EntryEditView warm(ui::EntryEditorModel::make(ui::EntryEditViewModel::initCreating(tree->groups[0]->id, {}, {}),
                                                      session, {}, {}),
                           {});
        warm.resize(540, 560);
        warm.show();
        QApplication::processEvents();
        warm.grab();
    }
    start = std::chrono::steady_clock::now();
    auto widgetForm = ui::EntryEditViewModel::initEditing(entry, *sessionKey, knownTags,
                                                          session->inheritedTagsForEntry(entry.id));
    EntryEditView view(ui::EntryEditorModel::make(widgetForm, session, {}, {}), {});
    view.resize(540, 560);
    view.show();
    QApplication::processEvents();
    view.grab();
    const double widgetMs = msSince(start);

    std::printf("{\"entries\":%d,\"tags\":%zu,\"first_keystroke_ms\":%.3f,\"slowest_later_keystroke_ms\":%.3f,"
                "\"median_keystroke_ms\":%.3f,\"editor_open_ms\":%.3f,\"editor_widget_ms\":%.3f,\"suggested_tags\":%zu}\n",
                entryCount, knownTags.size(), keystrokes.front(),
                keystrokes.size() > 1 ? *std::max_element(keystrokes.begin() + 1, keystrokes.end()) : 0.0,
                sorted[sorted.size() / 2], openMs, widgetMs, suggestions.size());
    return sequence.empty() ? 1 : 0;
}
