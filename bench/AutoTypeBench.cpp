// Auto-Type's costs per hotkey press and per keystroke; see README.md.

#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>
#include <xkbcommon/xkbcommon.h>

#include "Tessaly/autotype/AutoTypeKeyboard.hpp"
#include "Tessaly/autotype/AutoTypeMatching.hpp"
#include "Tessaly/x11/X11AutoTypePoster.hpp"
#include "Tessaly/x11/X11Keyboard.hpp"

using namespace tessaly;

namespace {

// 100,000 entries in 100 groups, each with one window association of its own.
const std::vector<AutoTypeDatabase>& databases() {
    // Built on the first call and then shared by the two search benchmarks. Both fetch it before
    // their timed loop, so building the entries does not count.
    static const std::vector<AutoTypeDatabase> result = [] {
        auto root = KPGroup::make(Uuid::random(), "Root");
        for (int g = 0; g < 100; ++g) {
            auto group = KPGroup::make(Uuid::random(), "Group " + std::to_string(g));
            for (int i = 0; i < 1000; ++i) {
                // Runs from 0 to 99,999 without repeats, so titles, user names, URLs and window
                // patterns all differ: group 4, entry 242 gives 4242.
                int n = g * 1000 + i;
                KPEntry entry;
                entry.id = Uuid::random();
                entry.title = "Account " + std::to_string(n);
                entry.username = "user" + std::to_string(n) + "@example.com";
                entry.url = "https://site" + std::to_string(n) + ".example.com/login";
                entry.autoType = KPAutoType{};
                entry.autoType->associations = {{"*Site " + std::to_string(n) + " - Browser*", std::nullopt}};
                group->entries.push_back(std::move(entry));
            }
            root->groups.push_back(group);
        }
        return std::vector<AutoTypeDatabase>{{Uuid::random(), "Bench", root}};
    }();
    return result;
}

void Candidates100k(benchmark::State& state) {
    const auto& dbs = databases();
    for (auto _ : state) {
        // Neither string fits a pattern such as *Site 7 - Browser*, so the window associations
        // offer no early match.
        auto found = AutoTypeMatching::candidates(std::string("firefox"), std::string("Firefox"), dbs, Date{0});
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(Candidates100k)->Unit(benchmark::kMillisecond);

void PickerSearch100k(benchmark::State& state) {
    const auto& dbs = databases();
    for (auto _ : state) {
        // The text occurs in 11 of the URLs, those numbered 4242 and 42420 to 42429, so the search
        // has a few hits among many misses.
        auto found = AutoTypeMatching::searchCandidates("site4242", dbs, {}, Date{0});
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(PickerSearch100k)->Unit(benchmark::kMillisecond);

// The keymap is compiled once before the loop, which leaves only the conversion by layoutOf() in
// the measurement. On a machine without the German layout data the benchmark is skipped with a
// message.
void LayoutBuildGerman(benchmark::State& state) {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", "de", "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) {
        state.SkipWithError("no keymap");
        return;
    }
    for (auto _ : state) {
        auto layout = X11Keyboard::layoutOf(keymap, 0);
        benchmark::DoNotOptimize(layout);
    }
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
}
BENCHMARK(LayoutBuildGerman)->Unit(benchmark::kMillisecond);

// The core's share of one keystroke: the events of Shift+A to a poster that drops them.
void KeystrokeCore(benchmark::State& state) {
    AutoTypeEventPoster poster([](const AutoTypeKeyEvent& event) { benchmark::DoNotOptimize(event); });
    const std::optional<std::string> text("A");
    // The text is built before the loop so that its construction is not timed as part of a
    // keystroke.
    for (auto _ : state) postKeystroke(poster, 38, true, AutoTypeModifiers::shift(), text);
}
BENCHMARK(KeystrokeCore);

// One keystroke with Shift through XTest, each event checked: needs $DISPLAY (Xvfb will do).
void KeystrokeXTest(benchmark::State& state) {
    // Skipping lets the other benchmarks run on a machine without an X server.
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no DISPLAY");
        return;
    }
    X11AutoTypePoster poster;
    // Key code and modifiers come from the layout the poster reports, unlike the fixed ones in
    // KeystrokeCore. The lookup is done once, outside the timed loop, and layout stays in scope
    // for as long as the key found in it is used.
    auto layout = poster.layout();
    const auto* key = layout.find("A");
    if (!key) {
        state.SkipWithError("no key for A");
        return;
    }
    const std::optional<std::string> text("A");
    for (auto _ : state) postKeystroke(poster, key->keyCode, true, key->modifiers, text);
}
BENCHMARK(KeystrokeXTest)->Unit(benchmark::kMicrosecond);

}  // namespace
