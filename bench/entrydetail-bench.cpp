// The entry detail's figures (see README.md): an entry with 64 KiB of notes, 50 custom
// fields, 20 tags and 10 attachments built and painted once, the content rebuilt after a
// change, and the one-time code's repaints over a minute. Run with QT_QPA_PLATFORM=offscreen.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>

#include "Tessaly/ui/entry/views/EntryDetailView.hpp"
#include "Tessaly/ui/entry/views/EntryNotesText.hpp"
#include "Tessaly/ui/entry/views/EntryOneTimeCode.hpp"
#include "Tessaly/ui/entry/views/EntryRowParts.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace {

using namespace tessaly;
using Steady = std::chrono::steady_clock;

double ms(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Sorts its own copy, so the caller's samples keep their order. It needs at least one value; the
// 15 runs below give index 7, the true middle.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    testing::SessionHarness harness;
    auto session = harness.make();
    // One key seals the password and the one-time code's secret, is handed to the session and
    // later to the code's section; a different key in one of these places could not open the
    // values.
    auto key = std::make_shared<const SymmetricKey>(SymmetricKey::random());
    auto tree = testing::sessionTree();
    KPEntry entry;
    entry.id = testing::sessionUuid(40);
    entry.title = "Benchmark entry";
    entry.username = "user@example.com";
    entry.password = EncryptedValue::seal(std::string_view("correct horse battery staple"), *key);
    entry.url = "https://example.com/login";
    std::string notes;
    // QApplication has already taken its own options out of argv, so the flag is looked for in the
    // first argument that remains.
    const bool withoutNotes = argc > 1 && std::string(argv[1]) == "--without-notes";
    while (!withoutNotes && notes.size() < 64 * 1024) notes += "Line of notes with a link https://example.com/path and words.\n";
    // The loop adds whole lines of 62 bytes until 65,536 is reached, which makes 1,058 lines and
    // 65,596 bytes.
    entry.notes = withoutNotes ? "short" : notes;
    for (int i = 0; i < 50; ++i) entry.customFields["Field " + std::to_string(i)] = "value " + std::to_string(i);
    for (int i = 0; i < 20; ++i) entry.tags.push_back("tag-" + std::to_string(i));
    for (int i = 0; i < 10; ++i) entry.attachments.push_back({"file-" + std::to_string(i) + ".pdf", i, i});
    entry.totpConfig = TOTPConfig{EncryptedValue::seal(std::string_view("JBSWY3DPEHPK3PXP"), *key), std::nullopt,
                                  std::nullopt, 30, 6, TOTPAlgorithm::sha1};
    tree->entries.push_back(entry);
    testing::SessionHarness::installByHand(*session, tree);
    session->setSessionKey(key);
    // Comes last in the setup, once the tree with the entry is installed and the key is set.
    session->rebuildIndexes();

    std::vector<double> paints, constructs, shows, contents, settled;
    // A new view is made in each run and destroyed at its end. The first, colder run is kept among
    // the samples; the median keeps it from weighing much.
    for (int run = 0; run < 15; ++run) {
        const auto start = Steady::now();
        EntryDetailView view(session, entry.id, [] {});
        view.resize(600, 900);
        const auto made = Steady::now();
        view.show();
        QCoreApplication::processEvents();
        const auto shown = Steady::now();
        QImage frame(view.size(), QImage::Format_ARGB32_Premultiplied);
        view.render(&frame);
        // Counted from the start, so this figure contains the next two. With the view made at 12
        // ms, shown at 40 and painted at 55, the samples are 55, 12 and 28.
        paints.push_back(ms(start, Steady::now()));
        constructs.push_back(ms(start, made));
        shows.push_back(ms(made, shown));
        // What the first frame left for later turns of the event loop: the sections below the
        // first screenful and the rest of long notes.
        auto settledDown = [&view] {
            // A view without this child has no notes to wait for, so its sections alone decide.
            auto* notes = view.findChild<SelectableNotesText*>();
            return view.hasAllSections() && (!notes || notes->isLaidOut());
        };
        // The limit of 1000 turns ends the wait even if the view does not settle; the sample then
        // holds the time up to that limit.
        for (int turn = 0; turn < 1000 && !settledDown(); ++turn) QCoreApplication::processEvents();
        settled.push_back(ms(start, Steady::now()));
        // A fresh start mark: the content is built here on its own, with no widget made or painted
        // in the figure.
        const auto built = Steady::now();
        auto content = EntryDetail::build(*session, entry.id, Date::now());
        contents.push_back(ms(built, Steady::now()));
    }
    std::printf("detail built and painted: median %.1f ms (constructed %.1f, shown and laid out %.1f)\n",
                median(paints), median(constructs), median(shows));
    std::printf("every section made and laid out, the notes to their end: median %.1f ms\n", median(settled));
    std::printf("content rebuilt: median %.2f ms\n", median(contents));

    const KPEntry* stored = session->entry(entry.id);
    TOTPSection section(RowContext{session, "entry"}, *stored->totpConfig, *key, std::nullopt);
    section.show();
    QCoreApplication::processEvents();
    // Showing the section may already have painted the ring, so that count is subtracted from the
    // total at the end.
    const int before = section.ring()->paintCount();
    // The main thread's work for a minute of the code: what each second's tick and repaint
    // cost, against the 60 s they stand for.
    double busy = 0;
    for (int second = 0; second < 60; ++second) {
        const auto tick = Steady::now();
        // Moves the harness's scheduler on by one second without waiting; the events processed
        // next deliver the repaint that the tick asked for.
        harness.scheduler.advance(1);
        QCoreApplication::processEvents();
        busy += ms(tick, Steady::now());
    }
    // A minute is 60,000 ms, so the percentage is busy / 60,000 * 100, or busy / 600: 30 ms of
    // work prints 0.050 %.
    std::printf("one-time code: %d ring repaints in 60 s, %.1f ms of main-thread work (%.3f %% of a core)\n",
                section.ring()->paintCount() - before, busy, busy / 600.0);
    return 0;
}
