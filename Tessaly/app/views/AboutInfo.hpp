#pragma once

// What the About window shows: the version and source revision the build was made
// from, and the credits. Qt-free.

#include <optional>
#include <string>
#include <string_view>

namespace tessaly::AboutInfo {

// The version, or "–" when the build has none.
std::string version(std::optional<std::string_view> buildVersion);
// The revision trimmed of white space; none when empty.
std::optional<std::string> revision(std::optional<std::string_view> buildRevision);
// The fixed notice; the sentence after it is a user text of its own.
std::string_view notice();
inline constexpr std::string_view acknowledgmentsSentence =
    "Open-source components and their licenses are listed in Settings \u203a About \u203a Acknowledgments.";

// The licence page.
inline constexpr std::string_view sourceCodeURL = "https://git.lume.qx/calvento/calvento";
inline constexpr std::string_view parentProjectName = "Tessaly";
inline constexpr std::string_view parentProjectURL = "https://git.lume.qx/tessaly/tessaly";
inline constexpr std::string_view licenseFallback =
    "GNU General Public License version 3: https://www.gnu.org/licenses/gpl-3.0.html";

}  // namespace tessaly::AboutInfo
