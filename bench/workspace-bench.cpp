// The workspace window over 100,000 entries, on the program's own queues (Qt's event loop,
// two worker threads, the thread scheduler): the tree is put in place as an unlock leaves it,
// then each step is timed until the window has painted it.
//  - unlock -> workspace painted (the window built and its first frame drawn);
//  - the first search keystroke (the results view is built) and the next -> results painted,
//    then the field emptied -> the entries column painted again;
//  - a selection change -> painted: an entry out of view (the list scrolls to it), then the
//    row below it (what a click or the Down key does);
//  - a change of sort direction -> painted; then sorting by date and by title again;
//  - lock -> the workspace and its open sheet gone;
//  - scrolling the listed entries a page at a time: the slowest and median frame;
//  - the heap the workspace holds beyond the session (built, searched and scrolled; the
//    session's own list of search results left out).
// Two shapes: folders of 100 entries, and all entries in one group.
// Usage: QT_QPA_PLATFORM=offscreen workspace-bench [ENTRIES] [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QPaintEvent>
#include <QScrollBar>
#include <QPointer>
#include <QVBoxLayout>

// Under `valgrind --tool=callgrind --collect-atstart=no` only the selection change and the sort
// change are counted, each in a dump of its own (main thread and the sorting worker).
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define STEP_COUNTING() CALLGRIND_TOGGLE_COLLECT
#define STEP_COUNTED()     \
    CALLGRIND_TOGGLE_COLLECT; \
    CALLGRIND_DUMP_STATS
#else
#define STEP_COUNTING()
#define STEP_COUNTED()
#endif

#include "Tessaly/ui/foundation/QtMainQueue.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/ui/lists/views/EntryListItemModel.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceEntriesColumn.hpp"
#include "Tessaly/ui/workspace/views/WorkspaceView.hpp"

using namespace tessaly;

namespace {

using Steady = std::chrono::steady_clock;

double ms(Steady::time_point from, Steady::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Heap bytes in use: what the process holds, without the pages the allocator keeps.
double heapMiB() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

KPEntry makeEntry(int j) {
    KPEntry e;
    e.id = Uuid::random();
    e.title = "Account " + std::to_string(j) + " at service";
    e.username = "user" + std::to_string(j % 500) + "@example.com";
    e.url = "https://login.service" + std::to_string(j) + ".example.com/signin";
    if (j % 7 == 0) e.tags = {"work", "shared"};
    return e;
}

// Folders of 100 entries, ten folders to a parent; or every entry in one group.
KPGroupPtr makeTree(int entryCount, bool flat) {
    auto root = KPGroup::make(Uuid::random(), "Root");
    auto top = KPGroup::make(Uuid::random(), "Vault");
    root->groups.push_back(top);
    if (flat) {
        for (int j = 0; j < entryCount; ++j) top->entries.push_back(makeEntry(j));
        return root;
    }
    KPGroupPtr parent;
    for (int i = 0; i < entryCount; i += 100) {
        if ((i / 100) % 10 == 0) {
            parent = KPGroup::make(Uuid::random(), "Section " + std::to_string(i / 1000));
            top->groups.push_back(parent);
        }
        auto folder = KPGroup::make(Uuid::random(), "Folder " + std::to_string(i / 100));
        for (int j = i; j < std::min(entryCount, i + 100); ++j) folder->entries.push_back(makeEntry(j));
        parent->groups.push_back(folder);
    }
    return root;
}

// Runs the event loop until the window has drawn what the step changed (a large group's rows
// come back from the worker that sorts them): the window's own paint of what changed.
void settle(QWidget& window) {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    for (;;) {
        auto widgets = window.findChildren<QWidget*>();
        if (std::none_of(widgets.begin(), widgets.end(), [](QWidget* widget) {
                auto* column = dynamic_cast<WorkspaceEntriesColumn*>(widget);
                return column && column->isSorting();
            }))
            break;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    QCoreApplication::processEvents();
}

// The step settled, then the whole window repainted on top: the figures of earlier rounds.
void paint(QWidget& window) {
    settle(window);
    window.repaint();
}

// With WORKSPACE_BENCH_PAINTS set, lists the widgets painted during a step and the area each
// painted, to see what a step repaints beyond what it changed.
class PaintLog final : public QObject {
public:
    bool on = false;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (on && event->type() == QEvent::Paint) {
            const QRect r = static_cast<QPaintEvent*>(event)->region().boundingRect();
            std::fprintf(stderr, "  paint %s \"%s\" %dx%d+%d+%d\n", watched->metaObject()->className(),
                         qPrintable(watched->objectName()), r.width(), r.height(), r.x(), r.y());
        }
        return false;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    auto home = std::filesystem::temp_directory_path() / ("calvento-workspace-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("CALVENTO_APP_GROUP_CONTAINER", (home / "container").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    QApplication application(argc, argv);
    QtMainQueue mainQueue;
    PaintLog paintLog;
    if (std::getenv("WORKSPACE_BENCH_PAINTS")) application.installEventFilter(&paintLog);
    ThreadWorkerPool workers(2);
    ThreadScheduler scheduler(mainQueue);

    for (bool flat : {false, true}) {
        std::vector<double> shown, search, nextKey, cleared, select, selectOwn, selectInView, sort, sortOwn, dateSort, titleSort, gone;
        // The part of a step spent in the session's own call (its search, sort, lock).
        std::vector<double> searchCall, sortCall, lockCall;
        std::vector<double> scrollWorst, scrollMedian, heldMiB;
        // The whole window repainted with nothing changed: the floor under every step's figure.
        std::vector<double> idle;
        for (int run = 0; run < runs; ++run) {
            DatabaseReference reference;
            reference.id = Uuid::random();
            reference.filename = "Bench.kdbx";
            auto session = DatabaseViewModel::make(reference, SessionRuntime{mainQueue, workers, scheduler,
                                                                             SystemClock::shared()});
            session->setRootGroup(makeTree(entries, flat));
            session->setCompositeKey(std::make_shared<const SymmetricKey>(SymmetricKey::random()));
            session->setSessionKey(std::make_shared<const SymmetricKey>(SymmetricKey::random()));
            session->setUnlockedMeta(KPMeta{});
            session->setOpenedFormatVersion(KDBXParser::FileVersion::kdbx4(1));
            session->setState(DatabaseViewModel::State::unlocked());
            for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();

            const double sessionHeap = heapMiB();
            QWidget window;
            window.resize(1200, 800);
            auto* layout = new QVBoxLayout(&window);
            auto start = Steady::now();
            QPointer<WorkspaceView> view = new WorkspaceView(WorkspaceModel::make(session, {}), {}, &window);
            layout->addWidget(view);
            window.show();
            paint(window);
            shown.push_back(ms(start, Steady::now()));

            start = Steady::now();
            session->setSearchText("Account 4");
            searchCall.push_back(ms(start, Steady::now()));
            paint(window);
            search.push_back(ms(start, Steady::now()));
            // The next keystroke, into the results view already shown (1,111 results).
            start = Steady::now();
            session->setSearchText("Account 42");
            paint(window);
            nextKey.push_back(ms(start, Steady::now()));
            // The field emptied: the entries column comes back.
            start = Steady::now();
            session->setSearchText("");
            settle(window);
            cleared.push_back(ms(start, Steady::now()));
            window.repaint();

            // An entry of the listed group (the flat group, or the first folder's).
            const KPGroup* group = view->model().columnGroup();
            if (flat || !group || group->entries.empty()) {
                session->setSelectedGroupID(session->topLevelGroupID());
                if (!flat) session->setSelectedGroupID(session->group(*session->topLevelGroupID())->groups[0]->groups[0]->id);
                paint(window);
                group = view->model().columnGroup();
            }
            start = Steady::now();
            paint(window);
            idle.push_back(ms(start, Steady::now()));
            // Selection and sort: until the window's own paint, then with the whole window
            // repainted on top as before.
            paintLog.on = run == 0;
            if (paintLog.on) std::fprintf(stderr, "selection change (%s):\n", flat ? "one group" : "folders");
            STEP_COUNTING();
            start = Steady::now();
            session->setSelectedEntryID(group->entries[group->entries.size() / 2].id);
            settle(window);
            selectOwn.push_back(ms(start, Steady::now()));
            STEP_COUNTED();
            paintLog.on = false;
            window.repaint();
            select.push_back(ms(start, Steady::now()));
            // The row below it, in view: what a click or the Down key does (no scrolling).
            if (EntryListItemModel* rows = view->entriesColumn()->list()->rows()) {
                const QModelIndex shown = rows->indexOf(*session->selectedEntryID());
                if (auto next = rows->entryID(rows->index(shown.row() + 1))) {
                    paintLog.on = run == 0;
                    if (paintLog.on) std::fprintf(stderr, "selection of the row below:\n");
                    start = Steady::now();
                    session->setSelectedEntryID(*next);
                    settle(window);
                    selectInView.push_back(ms(start, Steady::now()));
                    paintLog.on = false;
                }
            }

            STEP_COUNTING();
            start = Steady::now();
            session->setSortAscending(false);
            sortCall.push_back(ms(start, Steady::now()));
            settle(window);
            sortOwn.push_back(ms(start, Steady::now()));
            STEP_COUNTED();
            window.repaint();
            sort.push_back(ms(start, Steady::now()));
            session->setSortAscending(true);

            // Scrolling a list a page at a time, each frame painted before the next: the listed
            // group, then the search results (the list a user scrolls most).
            std::vector<double> frames;
            auto scroll = [&](const char* name) {
                auto* list = view->findChild<QAbstractItemView*>(name);
                if (!list || !list->isVisible()) return;
                QScrollBar* bar = list->verticalScrollBar();
                for (int page = 0; page < 200 && bar->value() < bar->maximum(); ++page) {
                    const auto frameStart = Steady::now();
                    bar->setValue(bar->value() + bar->pageStep());
                    list->viewport()->repaint();
                    frames.push_back(ms(frameStart, Steady::now()));
                }
            };
            scroll("entry-list");
            session->setSearchText("Account");
            paint(window);
            scroll("search.results");
            if (!frames.empty()) {
                scrollWorst.push_back(*std::max_element(frames.begin(), frames.end()));
                scrollMedian.push_back(median(frames));
            }
            // The session's own result list is the session's, not the window's.
            const double sessionResults =
                static_cast<double>(session->searchResults().capacity() * sizeof(const KPEntry*)) / (1024.0 * 1024.0);
            heldMiB.push_back(heapMiB() - sessionHeap - sessionResults);
            session->setSearchText("");
            paint(window);

            // Another order, then titles again: the column sorts anew (the titles by their keys).
            for (auto order : {DatabaseViewModel::SortOrder::createdDate, DatabaseViewModel::SortOrder::title}) {
                start = Steady::now();
                session->setSortOrder(order);
                settle(window);
                (order == DatabaseViewModel::SortOrder::title ? titleSort : dateSort).push_back(ms(start, Steady::now()));
            }

            view->model().setShowingPasswordGenerator(true);
            paint(window);
            start = Steady::now();
            session->lock(true);
            lockCall.push_back(ms(start, Steady::now()));
            delete view.data();
            for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
            gone.push_back(ms(start, Steady::now()));
        }
        std::printf(
            "{\"shape\":\"%s\",\"entries\":%d,\"runs\":%d,\"workspace_painted_ms\":%.1f,"
            "\"search_first_keystroke_ms\":%.1f,\"search_next_keystroke_ms\":%.1f,\"search_cleared_ms\":%.1f,"
            "\"selection_change_ms\":%.1f,"
            "\"selection_own_paint_ms\":%.1f,\"selection_in_view_ms\":%.1f,\"sort_change_ms\":%.1f,"
            "\"sort_own_paint_ms\":%.1f,\"sort_by_date_ms\":%.1f,\"sort_by_title_ms\":%.1f,\"lock_gone_ms\":%.1f,"
            "\"session_search_call_ms\":%.1f,\"session_sort_call_ms\":%.1f,\"session_lock_call_ms\":%.1f,"
            "\"scroll_worst_frame_ms\":%.1f,\"scroll_median_frame_ms\":%.1f,\"workspace_heap_mib\":%.1f,"
            "\"first_run_heap_mib\":%.1f,\"idle_repaint_ms\":%.1f}\n",
            flat ? "one-group" : "folders", entries, runs, median(shown), median(search), median(nextKey),
            median(cleared), median(select), median(selectOwn), median(selectInView), median(sort), median(sortOwn), median(dateSort),
            median(titleSort), median(gone), median(searchCall), median(sortCall), median(lockCall),
            median(scrollWorst), median(scrollMedian), median(heldMiB), heldMiB.empty() ? 0.0 : heldMiB.front(),
            median(idle));
    }
    std::filesystem::remove_all(home);
    return 0;
}
