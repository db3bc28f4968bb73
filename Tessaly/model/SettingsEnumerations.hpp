/*
 * Ties each enumeration to one compile-time table of rows, from which the generic functions read
 * the case list, the stored text and the display name. The enumeration type selects the table, and
 * each lookup scans its rows in order. Adding a case takes both an enumerator and a row: a value
 * without a row has empty texts and is not listed by allCases.
 */
#pragma once

// The four choices that the settings window, the lock monitor, the session and
// the clipboard exchange. Each case has a text raw value (what is stored) and
// a display name; unknown raw values give no case.

#include <array>
#include <optional>
#include <string_view>

namespace tessaly::SettingsService {

enum class AutoLockTimeout { immediately, thirtySeconds, oneMinute, fiveMinutes, never };
enum class ClipboardTimeout { tenSeconds, thirtySeconds, oneMinute };
enum class MacLockPolicy { screenLockOrSleep, appDeactivates };
enum class AppearanceMode { system, light, dark };

template <class E>
struct EnumCase {
    E value;
    // Must stay stable: after a change, fromRawValue no longer recognises text stored under the
    // old spelling.
    std::string_view rawValue;
    // Not used for any lookup here, so rewording it leaves stored settings readable.
    std::string_view displayName;
};

// Declared without a body, so using an enumeration that has no table fails to compile.
template <class E>
struct EnumTable;

template <>
struct EnumTable<AutoLockTimeout> {
    // Stored and shown texts happen to coincide here, but only the second may be reworded.
    static constexpr std::array<EnumCase<AutoLockTimeout>, 5> cases{{
        {AutoLockTimeout::immediately, "Immediately", "Immediately"},
        {AutoLockTimeout::thirtySeconds, "30 Seconds", "30 Seconds"},
        {AutoLockTimeout::oneMinute, "1 Minute", "1 Minute"},
        {AutoLockTimeout::fiveMinutes, "5 Minutes", "5 Minutes"},
        {AutoLockTimeout::never, "Never", "Never"},
    }};
};

template <>
struct EnumTable<ClipboardTimeout> {
    static constexpr std::array<EnumCase<ClipboardTimeout>, 3> cases{{
        {ClipboardTimeout::tenSeconds, "10 Seconds", "10 Seconds"},
        {ClipboardTimeout::thirtySeconds, "30 Seconds", "30 Seconds"},
        {ClipboardTimeout::oneMinute, "1 Minute", "1 Minute"},
    }};
};

template <>
struct EnumTable<MacLockPolicy> {
    static constexpr std::array<EnumCase<MacLockPolicy>, 2> cases{{
        {MacLockPolicy::screenLockOrSleep, "screenLockOrSleep", "When the Screen Locks or Sleeps"},
        {MacLockPolicy::appDeactivates, "appDeactivates", "When Calvento Is Not the Active App"},
    }};
};

template <>
struct EnumTable<AppearanceMode> {
    static constexpr std::array<EnumCase<AppearanceMode>, 3> cases{{
        {AppearanceMode::system, "system", "System Default"},
        {AppearanceMode::light, "light", "Light"},
        {AppearanceMode::dark, "dark", "Dark"},
    }};
};

template <class E>
constexpr auto allCases() {
    // Size and order both follow the table, so reordering rows reorders the list.
    std::array<E, EnumTable<E>::cases.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumTable<E>::cases[i].value;
    return out;
}

template <class E>
constexpr std::string_view rawValue(E value) {
    for (const auto& c : EnumTable<E>::cases) {
        if (c.value == value) return c.rawValue;
    }
    // Reached only by a value that has no row.
    return {};
}

template <class E>
constexpr std::string_view displayName(E value) {
    for (const auto& c : EnumTable<E>::cases) {
        if (c.value == value) return c.displayName;
    }
    return {};
}

// Exact, case-sensitive match.
template <class E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    // "Never" is found, but "never" gives no case.
    for (const auto& c : EnumTable<E>::cases) {
        if (c.rawValue == raw) return c.value;
    }
    return std::nullopt;
}

constexpr int seconds(ClipboardTimeout timeout) {
    switch (timeout) {
        case ClipboardTimeout::tenSeconds: return 10;
        case ClipboardTimeout::thirtySeconds: return 30;
        case ClipboardTimeout::oneMinute: return 60;
    }
    // Reached only by a value outside the enumerators; 30 is also what the clipboardTimeout
    // setting defaults to.
    return 30;
}

}  // namespace tessaly::SettingsService
