#pragma once

// What the program's arguments ask for. A desktop program answers --help and --version
// itself rather than taking them for files, and refuses an option it does not know. Files
// whose names start with "-" follow "--". Qt-free.

#include <optional>
#include <string>
#include <vector>

namespace tessaly::CommandLine {

struct Request {
    enum class Action { run, help, version, refuse };
    Action action = Action::run;
    // The files and links to open (run).
    std::vector<std::string> operands;
    // The option not understood (refuse).
    std::string unknownOption;
};

// `arguments` leaves out the program's name. With `refuseUnknown` off, options other than
// ours are passed over (before Qt has taken its own from the list).
Request parse(const std::vector<std::string>& arguments, bool refuseUnknown = true);

std::string usage(const std::string& programName);
std::string versionText(const std::optional<std::string>& version, const std::optional<std::string>& revision);

}  // namespace tessaly::CommandLine
