// The entry editor over a generated database: user-name suggestions typed one character at a
// time, opening the editor's model with the database's tags, the merge sheet and its search,
// and the icon picker with custom icons. Prints one JSON line.
// Usage: entryedit-bench [ENTRIES] [TAGS] [TYPED USER NAME] [CUSTOM ICONS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTest>

#include "GeneratedTree.hpp"
#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/ui/entryedit/EntryEditorModel.hpp"
#include "Tessaly/ui/entryedit/EntryRowActions.hpp"
#include "Tessaly/ui/entryedit/views/EntryEditView.hpp"
#include "Tessaly/ui/entryedit/views/EntrySheets.hpp"

using namespace tessaly;
using benchtree::msSince;

namespace {

// A 64 x 64 PNG of its own for each custom icon, as websites' icons come.
Bytes iconImage(int number) {
    QImage image(64, 64, QImage::Format_ARGB32);
    image.fill(QColor::fromHsv(number * 7 % 360, 200, 230));
    QPainter painter(&image);
    painter.setPen(Qt::black);
    painter.drawText(image.rect(), Qt::AlignCenter, QString::number(number));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(bytes.begin(), bytes.end());
}

// Until the loop has nothing left, then one synchronous paint of the window.
void settleAndPaint(QWidget& window) {
    QApplication::processEvents();
    window.repaint();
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

    const int iconCount = argc > 4 ? std::stoi(argv[4]) : 500;
    ManualClock clock;
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;
    ManualScheduler scheduler{clock};
    auto sessionKey = std::make_shared<const SymmetricKey>(SymmetricKey::random());
    auto tree = benchtree::makeTree(entryCount, tagCount, *sessionKey);
    KPMeta meta;
    for (int i = 0; i < iconCount; ++i) meta.customIcons.emplace(Uuid::random(), iconImage(i));
    auto session = benchtree::unlockedSession({mainQueue, workers, scheduler, clock}, tree, sessionKey, meta);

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

    view.close();

    // The merge sheet over every other entry: opened and painted, then a search typed into it
    // one key at a time, each key until the list is painted again.
    const std::string search = "account 4217";
    // The model alone: the first sections fold the candidates, the second only filters.
    double mergeModelFirstMs = 0, mergeModelAgainMs = 0;
    {
        ui::EntryMergeModel model(session, entry.id, {});
        start = std::chrono::steady_clock::now();
        auto first = model.sections();
        mergeModelFirstMs = msSince(start);
        start = std::chrono::steady_clock::now();
        auto again = model.sections();
        mergeModelAgainMs = msSince(start);
    }
    start = std::chrono::steady_clock::now();
    std::vector<double> mergeKeys;
    double mergeOpenMs = 0;
    {
        EntryMergeSheet merge(session, entry.id, nullptr);
        merge.resize(520, 540);
        merge.show();
        settleAndPaint(merge);
        mergeOpenMs = msSince(start);
        auto* field = merge.findChild<QLineEdit*>("entry-merge.search");
        for (char key : search) {
            start = std::chrono::steady_clock::now();
            QTest::keyClick(field, key);
            settleAndPaint(merge);
            mergeKeys.push_back(msSince(start));
        }
    }

    // The icon picker with the custom icons: twice, the second time as a user opening it again
    // meets it. Resident memory is read with the first one still open.
    std::vector<double> pickerMs;
    long pickerKB = 0;
    for (int round = 0; round < 3; ++round) {
        const long before = benchtree::residentKB();
        start = std::chrono::steady_clock::now();
        EntryIconPickerView picker(ui::EntryIconPickerModel::forEntry(session, entry.id, {}), nullptr);
        picker.show();
        settleAndPaint(picker);
        pickerMs.push_back(msSince(start));
        if (round == 0) pickerKB = benchtree::residentKB() - before;
    }

    std::printf("{\"entries\":%d,\"tags\":%zu,\"first_keystroke_ms\":%.3f,\"slowest_later_keystroke_ms\":%.3f,"
                "\"median_keystroke_ms\":%.3f,\"editor_open_ms\":%.3f,\"editor_widget_ms\":%.3f,\"suggested_tags\":%zu,"
                "\"merge_model_first_ms\":%.1f,\"merge_model_again_ms\":%.1f,\"merge_open_ms\":%.1f,\"merge_slowest_key_ms\":%.1f,\"merge_median_key_ms\":%.1f,"
                "\"custom_icons\":%d,\"icon_picker_first_ms\":%.1f,\"icon_picker_again_ms\":%.1f,"
                "\"icon_picker_first_rss_kb\":%ld}\n",
                entryCount, knownTags.size(), keystrokes.front(),
                keystrokes.size() > 1 ? *std::max_element(keystrokes.begin() + 1, keystrokes.end()) : 0.0,
                sorted[sorted.size() / 2], openMs, widgetMs, suggestions.size(), mergeModelFirstMs, mergeModelAgainMs, mergeOpenMs,
                *std::max_element(mergeKeys.begin(), mergeKeys.end()), benchtree::median(mergeKeys), iconCount,
                pickerMs[0], std::min(pickerMs[1], pickerMs[2]), pickerKB);
    return sequence.empty() ? 1 : 0;
}
