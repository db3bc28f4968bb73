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

// "<version> (<commit>)": an en dash for a missing version, "dev" for a missing or blank
// commit.
std::string bundleVersionText(std::optional<std::string_view> version, std::optional<std::string_view> commit);

// The address of the source repository (CALVENTO_SOURCE_URL); empty: no link.
std::string_view sourceRepositoryURL();

// The credits paragraph: Calvento's copyright, the licence, and the icon set's credit.
std::string credits();

}  // namespace tessaly::ui::About
