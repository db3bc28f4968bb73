/*
 * Builds mailto links for feedback and the version and credits texts of the About section. A link
 * passes two gates: the address is checked and then inserted as it stands, while subject and body
 * are percent-escaped. openFailureURL() only composes a body and hands it to mailtoURL(), so it
 * too gives no link when the address is refused. The About functions share panelVersion(), which
 * settles what counts as a missing version or commit.
 */
#include "Tessaly/ui/settings/FeedbackMail.hpp"

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/session/DatabaseOpenFailure.hpp"
#include "Tessaly/ui/settings/SettingsBuildSettings.hpp"

namespace tessaly::ui::FeedbackMail {

std::string_view configuredAddress() { return settingsBuild::feedbackAddress; }

std::string escapeQueryValue(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Reading the bytes as unsigned keeps the table index within 0 to 15 for bytes above 0x7F.
    // Each byte is escaped by itself: a line feed (0x0A) becomes "%0A", and the two UTF-8 bytes of
    // "é" become "%C3%A9".
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

namespace {
// An address is one mailbox: nothing that could start a query, a fragment or a second
// header, and nothing outside printable ASCII.
bool isUsableAddress(std::string_view address) {
    // The address is not escaped later, so one character with a meaning in the URL refuses the
    // whole address instead of being rewritten.
    if (address.empty() || address.find('@') == std::string_view::npos) return false;
    for (unsigned char c : address) {
        if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#' || c == '&' || c == '%' || c == '"' || c == '<' ||
            c == '>' || c == '\\')
            return false;
    }
    return true;
}
}  // namespace

std::optional<std::string> mailtoURL(std::string_view subject, std::string_view body, std::string_view address) {
    if (!isUsableAddress(address)) return std::nullopt;
    std::string query;
    auto add = [&](std::string_view name, std::string_view value) {
        if (value.empty()) return;
        // The separator depends on what was added before, so an empty subject leaves no stray "&":
        // subject "" and body "Hi there" give "?body=Hi%20there".
        if (!query.empty()) query += '&';
        query += name;
        query += '=';
        query += escapeQueryValue(value);
    };
    add("subject", subject);
    add("body", body);
    std::string url = "mailto:" + std::string(address);
    if (!query.empty()) url += "?" + query;
    return url;
}

std::optional<std::string> openFailureURL(const DatabaseOpenFailure& failure, std::string_view address) {
    std::string body = "Calvento couldn't open my database.\n\n\n" + failure.reportText();
    return mailtoURL("Calvento Feedback", body, address);
}

}  // namespace tessaly::ui::FeedbackMail

namespace tessaly::ui::About {

PanelVersion panelVersion(std::optional<std::string_view> version, std::optional<std::string_view> commit) {
    // Only an absent version becomes the dash; a version that is present but empty is kept as it
    // is.
    PanelVersion shown{version ? std::string(*version) : std::string("\u2013"), std::nullopt};
    if (commit) {
        std::string build(unicode::trimmed(*commit));
        if (!build.empty()) shown.build = std::move(build);
    }
    return shown;
}

std::string bundleVersionText(std::optional<std::string_view> version, std::optional<std::string_view> commit) {
    PanelVersion shown = panelVersion(version, commit);
    // Version "1.2" with commit " abc " gives "1.2 (abc)"; with a commit of blanks only it gives
    // "1.2 (dev)".
    return shown.version + " (" + shown.build.value_or("dev") + ")";
}

std::string_view sourceRepositoryURL() { return settingsBuild::sourceRepositoryURL; }

std::string credits(std::string_view sentence) {
    std::string text =
        "Copyright \u00A9 the Calvento authors.\n\n"
        "Calvento is free software: you can redistribute it and/or modify it under the terms of the GNU General "
        "Public License version 3 as published by the Free Software Foundation. It is provided without any "
        "warranty, to the extent permitted by law; see the licence for details.";
    // Without a configured address the whole sentence is left out, so the text does not end in an
    // empty link.
    if (!sourceRepositoryURL().empty()) {
        text += " The complete source code of every released version is available at ";
        text += sourceRepositoryURL();
        text += ".";
    }
    text +=
        "\n\nThe symbols are Breeze icons by the KDE community, under the GNU Lesser General Public License "
        "version 3 or later.\n\n";
    text += sentence;
    return text;
}

}  // namespace tessaly::ui::About
