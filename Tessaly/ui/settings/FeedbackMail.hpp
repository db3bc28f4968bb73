#pragma once

// The mail links through which the user writes to the maker, and the About section's
// version line. The recipient is a build setting (CALVENTO_FEEDBACK_ADDRESS); without one
// no link forms and every place that offers one leaves it out, rather than address a
// stranger.

#include <optional>
#include <string>
#include <string_view>

namespace tessaly {
class DatabaseOpenFailure;
}

namespace tessaly::ui::FeedbackMail {

// The address this build sends feedback to; empty when none was set.
std::string_view configuredAddress();

// "mailto:<address>?subject=…&body=…" with empty items dropped and every character outside
// RFC 3986's unreserved set escaped as upper-case UTF-8 percent escapes; none without an
// address.
std::optional<std::string> mailtoURL(std::string_view subject, std::string_view body,
                                     std::string_view address = configuredAddress());
std::optional<std::string> openFailureURL(const DatabaseOpenFailure& failure,
                                          std::string_view address = configuredAddress());

// Percent-escapes everything but the unreserved characters.
std::string escapeQueryValue(std::string_view value);

}  // namespace tessaly::ui::FeedbackMail

namespace tessaly::ui::About {

// The settings' version line, "<version> (<commit>)": an en dash for a missing version,
// "dev" for a missing or blank commit.
std::string bundleVersionText(std::optional<std::string_view> version, std::optional<std::string_view> commit);

// What the About panel shows: the version (an en dash when missing) and the build version,
// which is the trimmed commit and only present when that is not blank.
struct PanelVersion {
    std::string version;
    std::optional<std::string> build;
    bool operator==(const PanelVersion&) const = default;
};
PanelVersion panelVersion(std::optional<std::string_view> version, std::optional<std::string_view> commit);

// The address of the source repository (CALVENTO_SOURCE_URL); empty: no link.
std::string_view sourceRepositoryURL();

// Where the credits send the reader for the components' licences; views pass it translated.
inline constexpr std::string_view acknowledgmentsSentence =
    "Open-source components and their licenses are listed in Settings › About › Acknowledgments.";

// The credits: Calvento's copyright, the licence, the icon set's credit, each followed by a
// blank line, then `sentence`.
std::string credits(std::string_view sentence = acknowledgmentsSentence);

}  // namespace tessaly::ui::About
