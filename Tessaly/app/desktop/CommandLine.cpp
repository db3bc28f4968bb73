/*
 * Sorts the arguments into one Request in a single pass and builds the help and version texts.
 * Nothing here prints or exits: parse returns an action and the caller carries it out.
 */
#include "Tessaly/app/desktop/CommandLine.hpp"

namespace tessaly::CommandLine {

Request parse(const std::vector<std::string>& arguments, bool refuseUnknown) {
    Request request;
    bool optionsEnded = false;
    for (const auto& argument : arguments) {
        // An empty argument counts as an operand too. After "--" the dash means nothing: "--
        // -a.kdbx" gives the operand "-a.kdbx".
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            // "-" alone is an operand as well, as elsewhere; the open reports what it is.
            request.operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help" || argument == "-h") {
            // Returning here drops operands and any unknown option seen so far, so "--bogus
            // --help" still shows help.
            return Request{Request::Action::help, {}, {}};
        } else if (argument == "--version") {
            return Request{Request::Action::version, {}, {}};
        } else if (refuseUnknown && request.unknownOption.empty()) {
            // The first unknown option is kept for the message; later ones are passed over.
            request.unknownOption = argument;
        }
    }
    if (!request.unknownOption.empty()) {
        request.action = Request::Action::refuse;
        // A refused request carries no files, so a caller cannot open part of a list it refused.
        request.operands.clear();
    }
    return request;
}

std::string usage(const std::string& programName) {
    return "Usage: " + programName +
           " [OPTION…] [FILE.kdbx | otpauth://…]…\n"
           "Open KeePass databases and one-time code links in Calvento.\n\n"
           "  -h, --help     show this help and end\n"
           "      --version  show the version and end\n"
           "  --             take every argument after it as a file\n";
}

std::string versionText(const std::optional<std::string>& version, const std::optional<std::string>& revision) {
    std::string text = "Calvento " + (version && !version->empty() ? *version : std::string("(unknown version)"));
    if (revision && !revision->empty()) text += " (" + *revision + ")";
    return text + "\n";
}

}  // namespace tessaly::CommandLine
