/*
 * Prepares the build's version and revision for display and supplies the notice text, turning
 * missing build values into a dash or an empty optional.
 */
#include "Tessaly/app/views/AboutInfo.hpp"

namespace tessaly::AboutInfo {

std::string version(std::optional<std::string_view> buildVersion) {
    // Only a missing or empty version gives the dash; white space is not trimmed here, unlike in
    // revision().
    if (!buildVersion || buildVersion->empty()) return "\u2013";
    return std::string(*buildVersion);
}

std::optional<std::string> revision(std::optional<std::string_view> buildRevision) {
    if (!buildRevision) return std::nullopt;
    constexpr std::string_view space = " \t\r\n\v\f";
    auto first = buildRevision->find_first_not_of(space);
    if (first == std::string_view::npos) return std::nullopt;
    auto last = buildRevision->find_last_not_of(space);
    // For " abc\n", first is 1 and last is 3, so the length is 3 - 1 + 1 = 3 and "abc" remains.
    return std::string(buildRevision->substr(first, last - first + 1));
}

std::string_view notice() {
    return "Calvento is a modified version of Tessaly, by the Tessaly authors; the changes are by the "
           "Calvento authors.\n\n"
           "Calvento is free software under the GNU General Public License version 3, provided without any "
           "warranty to the extent permitted by law; see the licence for details. The complete source code of "
           "every released version is published at https://git.lume.qx/calvento/calvento.\n\n"
           "The application icon is drawn from the freedesktop icon theme.\n\n";
}

}  // namespace tessaly::AboutInfo
