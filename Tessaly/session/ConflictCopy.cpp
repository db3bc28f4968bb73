#include "Tessaly/session/ConflictCopy.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>

#include "Tessaly/kdbx/KeyDerivation.hpp"
#include "Tessaly/platform/AtomicFile.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/sync/CloudProvider.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

namespace tessaly {

namespace {

// Where the extension of a name's last component starts (its dot), or npos. A leading dot
// names a hidden file, not an extension.
std::size_t extensionDot(std::string_view name) {
    const auto slash = name.rfind('/');
    const auto start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot <= start) return std::string_view::npos;
    return dot;
}

std::string joined(std::string_view base, std::string_view middle, std::string_view extension) {
    std::string out(base);
    out += middle;
    out += extension;
    return out;
}

}  // namespace

std::string ConflictCopy::conflictCopyFilename(std::string_view filename, Date date) {
    const auto seconds = static_cast<std::time_t>(std::floor(date.unixSeconds()));
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // strftime's numeric fields are Western digits and the Gregorian calendar whatever the locale.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
    const auto dot = extensionDot(filename);
    const auto base = filename.substr(0, dot);
    const auto extension = dot == std::string_view::npos ? std::string_view() : filename.substr(dot);
    return joined(base, std::string(" (conflict ") + stamp + ")", extension);
}

std::string ConflictCopy::numberedFilename(std::string_view name, int number) {
    const auto dot = extensionDot(name);
    const auto extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    // Appended, not " " + …: GCC 12 warns falsely about the inlined copy of operator+.
    std::string suffix(" ");
    suffix += std::to_string(number);
    return joined(name.substr(0, dot), suffix, extension);
}

Bytes ConflictCopy::encrypt(const DatabaseDraft& draft, const SymmetricKey& compositeKey, ByteView otherCopy,
                            const std::optional<KDBXParser::Header>& openedHeader,
                            const std::vector<SecureBytes>& poolFields) {
    const auto environment = LocalDatabaseSaver::Environment::live();
    const auto policy = KDFExecutionPolicy::application();
    std::optional<KDBXParser::Header> header;
    try {
        header = environment.extractHeader(otherCopy, compositeKey.bytes(), policy);
    } catch (...) {
        // The other copy has another master key or cannot be read: the copy exists exactly
        // for that case, so it takes the settings of the file as it was opened.
        if (!openedHeader) throw;
    }
    // A KDBX 3.1 header cannot be written; without the opened settings the writer says so.
    const bool usable = header && header->formatVersion.kind() != KDBXParser::FileVersion::Kind::kdbx3_1;
    if (!usable && openedHeader) header = openedHeader;
    // The other copy's pool may hold other files in other places: the draft's attachment
    // references would point at the wrong ones.
    header->innerHeaderBinaryFields = poolFields;
    return environment.encryptDraft(draft, compositeKey.bytes(), *header, policy, otherCopy.size());
}

void ConflictCopy::writeLocal(const DatabaseReference& reference, const std::string& name, ByteView bytes) {
    // The name comes from the stored list: it must stay a name in the folder.
    if (!storage::isPlainFileName(name)) throw SaveError(SaveErrorCode::databaseLocationUnavailable);
    std::filesystem::path url;
    if (reference.bookmarkData) {
        auto location = DatabaseListStore::localFileLocation(reference);
        if (!location) throw SaveError(SaveErrorCode::databaseLocationUnavailable);
        if (location->kind == DatabaseListStore::LocalDatabaseFileLocation::Kind::inTrash) {
            throw DatabaseListStore::LocalDatabaseFileError();
        }
        url = location->url;
    } else {
        url = DatabaseListStore::copyLocation(reference);
    }
    const auto folder = url.parent_path();
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        const auto target = folder / (attempt == 1 ? name : numberedFilename(name, attempt));
        const char* step = "create";
        const int error = createFileExclusively(target, bytes, 0600, &step);
        if (error == 0) return;
        if (error != EEXIST) throw storage::FileError::fromErrno(step, target, error);
    }
    throw storage::FileError::fromErrno("create", folder / numberedFilename(name, maxAttempts), EEXIST);
}

std::string ConflictCopy::remotePath(const std::string& fileId, const std::string& name) {
    if (!storage::isPlainFileName(name)) throw SaveError(SaveErrorCode::databaseLocationUnavailable);
    const auto slash = fileId.rfind('/');
    std::string path = slash == std::string::npos ? std::string() : fileId.substr(0, slash + 1);
    path += name;
    if (!path.starts_with('/')) path.insert(path.begin(), '/');
    return path;
}

void ConflictCopy::writeCloud(const DatabaseReference& reference, const std::string& remotePath, ByteView bytes) {
    if (!reference.source.cloud) throw SaveError(SaveErrorCode::saveContextUnavailable);
    const auto& metadata = *reference.source.cloud;
    const auto provider = CloudProviderRegistry::provider(metadata.provider);
    if (!provider) throw CloudProviderError(CloudProviderErrorCode::notAuthenticated);
    for (int attempt = 1;; ++attempt) {
        try {
            provider->createFile(metadata.accountId, attempt == 1 ? remotePath : numberedFilename(remotePath, attempt),
                                 bytes, {});
            return;
        } catch (const CloudProviderError& error) {
            if (error.code() != CloudProviderErrorCode::conflict || attempt == maxAttempts) throw;
        }
    }
}

}  // namespace tessaly
