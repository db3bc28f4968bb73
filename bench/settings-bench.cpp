// The settings window and the one-time-code destination (see README.md): opening the
// settings window over settings files (built, shown, first painted; nothing may be
// written), and the destination's search over 100,000 entries, one keystroke at a time.
// Run it on a display or with QT_QPA_PLATFORM=offscreen.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QToolBar>
#include <QVBoxLayout>

#include "Tessaly/platform/keychain/SecretBackend.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "Tessaly/ui/enrollment/TOTPEnrollmentViewModel.hpp"
#include "Tessaly/ui/settings/views/SettingsWindow.hpp"

namespace {

using namespace tessaly;
using Steady = std::chrono::steady_clock;

double ms(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// Bytes handed out by malloc, the large blocks it maps on their own included.
double heapMiB() {
    // The struct mallinfo2 fills has size_t fields, so the sum stays right for heaps beyond 2 GiB.
    auto info = ::mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// Counts the calling thread alone, so work done on other threads is not in the figure. One reading
// means little by itself; take two on the same thread and subtract.
double threadCPUms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    // The second number in statm is the resident size in pages, hence the page size below: 25,600
    // pages of 4,096 bytes give 100 MiB. If the file cannot be opened both numbers stay 0 and so
    // does the result.
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A file that is missing or cannot be opened reads as an empty string, the same as an empty one.
// Binary mode keeps the bytes as they are, which the comparison in main relies on.
std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// 100,000 entries in 1,000 groups of 10 subgroups below the root.
KPGroupPtr makeTree() {
    auto root = std::make_shared<KPGroup>(Uuid::random(), "Root");
    const char* words[] = {"mail", "bank", "shop", "forum", "cloud", "server", "router", "wiki", "chat", "news"};
    int n = 0;
    // 100 groups with 10 subgroups of 100 entries each make the 100,000.
    for (int g = 0; g < 100; ++g) {
        auto group = std::make_shared<KPGroup>(Uuid::random(), "Group " + std::to_string(g));
        for (int s = 0; s < 10; ++s) {
            auto sub = std::make_shared<KPGroup>(Uuid::random(), "Folder " + std::to_string(s));
            // n is not reset between subgroups, so no two titles or user names are the same.
            for (int e = 0; e < 100; ++e, ++n) {
                KPEntry entry;
                entry.id = Uuid::random();
                entry.title = std::string(words[n % 10]) + " account " + std::to_string(n);
                entry.username = "user" + std::to_string(n) + "@example.com";
                entry.url = "https://" + std::string(words[(n / 10) % 10]) + std::to_string(n % 977) + ".example";
                sub->entries.push_back(std::move(entry));
            }
            group->groups.push_back(std::move(sub));
        }
        root->groups.push_back(std::move(group));
    }
    return root;
}

}  // namespace

int main(int argc, char** argv) {
    // The process id in the name keeps runs going on at the same time out of each other's files.
    auto home = std::filesystem::temp_directory_path() / ("calvento-settings-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    auto standard = std::make_shared<JsonSettingsStore>(home / "settings.json");
    auto shared = std::make_shared<JsonSettingsStore>(home / "shared.json");
    standard->set("Tessaly.autoLockTimeout", SettingsValue("5 Minutes"));
    shared->set("Tessaly.clipboardTimeout", SettingsValue("10 Seconds"));
    // Code that asks UserDefaults from here on gets the stores in the temporary folder, so they
    // have to be in place before the first window is built.
    UserDefaults::setStandardForTesting(standard);
    UserDefaults::setSharedForTesting(shared);
    QApplication application(argc, argv);

    // The program opens its settings after its main window has shown: Qt's fonts, style and
    // glyph caches are set up by then. A stand-in of the main window's kinds of widgets,
    // painted once, does that here; the cold figure is printed too.
    double coldOpening = 0;
    // QApplication has already taken Qt's own options out of argc and argv, so --cold is found in
    // first place even after "-platform offscreen". Without it the warm-up window is painted.
    if (argc < 2 || std::string(argv[1]) != "--cold") {
        QMainWindow main;
        main.menuBar()->addMenu("File")->addAction("Open Database…");
        main.menuBar()->addMenu("Help");
        main.addToolBar("Tools")->addAction("Lock");
        // The parents own these widgets: central goes with main at the end of this block, so the
        // warm-up window is gone before the first round starts.
        auto* central = new QWidget(&main);
        auto* column = new QVBoxLayout(central);
        auto* title = new QLabel("Select a Database", central);
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        column->addWidget(title);
        auto* caption = new QLabel("No database is open.", central);
        QFont small = caption->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        caption->setFont(small);
        column->addWidget(caption);
        column->addWidget(new QLineEdit(central));
        column->addWidget(new QPushButton("Unlock Database", central));
        column->addWidget(new QListView(central));
        main.setCentralWidget(central);
        main.resize(900, 600);
        main.show();
        QImage frame(main.size(), QImage::Format_ARGB32);
        // show() leaves the painting to the event loop, which does not run here. render() paints
        // at once, and that is what fills the caches.
        main.render(&frame);
    }

    std::vector<double> opening;
    bool wrote = false;
    for (int round = 0; round < 20; ++round) {
        // Both files are read before the clock starts, so the reading is not part of the opening
        // time.
        std::string before = read(home / "settings.json") + read(home / "shared.json");
        auto start = Steady::now();
        SettingsWindow::Dependencies dependencies;
        // The pairings in a keyring of the benchmark's own: the figure is the window's.
        auto backend = std::make_shared<InMemorySecretBackend>();
        // The lambda shares ownership of the backend, so stores made through it in one round see
        // the same pairings and the backend lives as long as the dependencies do.
        dependencies.browser.makeStore = [backend] { return std::make_shared<BrowserBridgePairingStore>(backend); };
        {
            // The inner block ends the window's life before the files are read again: anything
            // written while it closes counts as written, but the time of closing is not in the
            // figure.
            SettingsWindow window(dependencies);
            window.show();
            QImage frame(window.size(), QImage::Format_ARGB32);
            window.render(&frame);
            opening.push_back(ms(start, Steady::now()));
            // Kept apart because the sort below loses the order of the rounds.
            if (round == 0) coldOpening = opening.back();
        }
        // Once a round has found a change, wrote stays true and the later rounds skip the second
        // reading.
        wrote = wrote || before != read(home / "settings.json") + read(home / "shared.json");
    }
    std::sort(opening.begin(), opening.end());
    std::printf("settings window, built, shown and painted: first %.1f ms%s, median %.1f ms, max %.1f ms; "
                "settings written: %s\n",
                coldOpening, argc > 1 && std::string(argv[1]) == "--cold" ? " (cold process)" : "",
                opening[opening.size() / 2], opening.back(), wrote ? "YES" : "no");

    // Built before the memory readings, so that the tree's own size is not counted as held by the
    // lists. It is declared before the model, which gets a plain pointer to it, and so outlives
    // it.
    auto tree = makeTree();
    double heapBefore = heapMiB(), residentBefore = residentMiB();
    double cpuBefore = threadCPUms();
    auto start = Steady::now();
    ui::TOTPEnrollmentViewModel model(OTPAuthURI{}, tree.get(), std::nullopt);
    double built = ms(start, Steady::now());
    double builtCPU = threadCPUms() - cpuBefore;
    // The memory is read while the model is still alive, so the growth includes what it keeps.
    // Resident memory can grow less than the heap, as malloc may reuse pages that are already
    // resident.
    std::printf("enrollment lists over %zu entries: %.1f ms (thread CPU %.1f ms); held: heap %.1f MiB, "
                "resident %.1f MiB\n",
                model.entryCandidates().size(), built, builtCPU, heapMiB() - heapBefore,
                residentMiB() - residentBefore);
    std::vector<double> keystrokes;
    std::size_t shown = 0;
    // Each query extends the last as typing would, except that "bank account 9" adds the space and
    // the digit in one step.
    for (const char* typed : {"b", "ba", "ban", "bank", "bank ", "bank a", "bank ac", "bank acc", "bank acco",
                              "bank accou", "bank accoun", "bank account", "bank account 9", "bank account 99"}) {
        auto before = Steady::now();
        model.setSearchText(typed);
        // Asking for the result inside the timed span counts the filtering whether it is done on
        // setting the text or on reading the indexes.
        shown = model.filteredIndexes().size();
        keystrokes.push_back(ms(before, Steady::now()));
    }
    std::sort(keystrokes.begin(), keystrokes.end());
    // With 14 queries the median is the element at index 7, the eighth fastest.
    std::printf("enrollment search, per keystroke: median %.1f ms, max %.1f ms (last query lists %zu)\n",
                keystrokes[keystrokes.size() / 2], keystrokes.back(), shown);
    UserDefaults::setStandardForTesting(nullptr);
    UserDefaults::setSharedForTesting(nullptr);
    std::filesystem::remove_all(home);
    // A settings write in any round makes the exit status 1, so a script can notice it without
    // reading the output.
    return wrote ? 1 : 0;
}
