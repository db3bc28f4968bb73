/*
 * Supports choosing files: it offers the dialog filters, turns a failure to open into an alert,
 * and tells whether a file is a database. The name is tested first, and the file is read only when
 * its extension does not settle the matter.
 */
#include "Tessaly/ui/databaselist/DocumentPickerService.hpp"

#include <algorithm>
#include <cctype>

#include "Tessaly/platform/Error.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"

namespace tessaly::DocumentPickerService {

std::vector<std::string> databaseFilters() { return {databaseFilter, anyFileFilter}; }
std::vector<std::string> keyFileFilters() { return {anyFileFilter}; }

std::optional<SelectionAlert> selectionAlert(const std::exception& error) {
    return SelectionAlert{couldNotOpenTitle, error.what()};
}

std::optional<SelectionAlert> selectionAlert(std::exception_ptr error) {
    // A null pointer means nothing failed, so there is no alert.
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Picks the overload above, which keeps the error's own text; anything not derived from
        // std::exception gets the general sentence.
        return selectionAlert(e);
    } catch (...) {
        return SelectionAlert{couldNotOpenTitle, "The file could not be opened."};
    }
}

bool hasDatabaseSignature(const std::filesystem::path& url) {
    try {
        // readPrefix opens without waiting and reads regular files only.
        const Bytes prefix = CoordinatedFileReader::readPrefix(url, databaseSignature.size());
        // The size test comes first so that a file shorter than the signature cannot match on its
        // few bytes.
        return prefix.size() == databaseSignature.size() &&
               std::equal(prefix.begin(), prefix.end(), databaseSignature.begin());
    } catch (const std::exception&) {
        // A file that cannot be read counts as not a database; the caller sees no error.
        return false;
    }
}

bool isDatabaseFile(const std::filesystem::path& url) {
    std::string extension = url.extension().string();
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // non-ASCII bytes can have as plain char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".kdbx") return true;
    return hasDatabaseSignature(url);
}

}  // namespace tessaly::DocumentPickerService
