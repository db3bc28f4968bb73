/*
 * Supplies the working parts the drainer runs on: the callables forward to the upload queue, the
 * database list, the file system or one of the two savers. The background-task hooks are taken
 * from the local saver's own live environment. The lambdas capture nothing, so they share no state
 * and can be called in whatever order the drainer needs.
 */
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/storage/Container.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/sync/PendingUploadDrainer.hpp"

namespace tessaly {

PendingUploadDrainer::Environment PendingUploadDrainer::Environment::live() {
    const auto saver = LocalDatabaseSaver::Environment::live();
    Environment env;
    env.beginBackgroundTask = saver.beginBackgroundTask;
    env.endBackgroundTask = saver.endBackgroundTask;
    env.listMarkers = [](std::optional<Uuid> databaseId) { return PendingUploadQueue::markers(databaseId); };
    env.dropMarker = [](const StoredMarker& stored) { PendingUploadQueue::drop(stored); };
    env.updateMarker = [](const StoredMarker& stored) { return PendingUploadQueue::update(stored); };
    env.updateMarkers = [](const std::vector<StoredMarker>& changed, const std::vector<PendingUploadQueue::Marker>& listed) {
        const auto outcome = PendingUploadQueue::updateAll(changed, PendingUploadQueue::Environment::live(), listed);
        std::vector<bool> changedMeanwhile(outcome.size(), false);
        for (std::size_t i = 0; i < outcome.size(); ++i) {
            try {
                // An exception_ptr shows its type only when rethrown, and a null one leaves the
                // slot false. Outcomes of {null, markerChanged, another error} give {false, true,
                // false}: only a marker that changed meanwhile is reported.
                if (outcome[i]) std::rethrow_exception(outcome[i]);
            } catch (const PendingUploadQueue::UpdateError& e) {
                changedMeanwhile[i] = e.code() == PendingUploadQueue::UpdateErrorCode::markerChanged;
            } catch (...) {
            }
        }
        return changedMeanwhile;
    };
    env.preservePayload = [](ByteView bytes, const StoredMarker& stored) {
        PendingUploadQueue::preservePayload(bytes, stored);
    };
    env.resolveReference = [](const Uuid& id) -> std::optional<DatabaseReference> {
        // An id that is not in the loaded list gives nullopt rather than an error.
        for (auto& reference : DatabaseListStore::load())
            if (reference.id == id) return std::move(reference);
        return std::nullopt;
    };
    // The path comes from a file the other process wrote: it may name nothing outside the container.
    env.readBytes = [](const std::string& containerPath) {
        // An empty result means the path was refused. It is thrown as the file layer's own error
        // type, before anything is read.
        const auto file = storage::confinedPath(storage::containerFolder(), containerPath);
        if (!file)
            throw storage::FileError(storage::FileErrorCode::readInvalidFileName,
                                     "\"" + containerPath + "\" is not inside the shared container.");
        return storage::readWholeFile(*file);
    };
    env.sha512 = [](ByteView bytes) { return crypto::sha512<Bytes>(bytes); };
    env.pushPendingUpload = [](const DatabaseReference& reference, ByteView bytes,
                               const std::optional<std::string>& expectedRev) {
        return CloudDatabaseSaver::pushPendingUpload(reference, bytes, expectedRev);
    };
    // The saver takes the reference last. Both byte views have the same type, so swapping them
    // would still compile.
    env.applyLocalPendingChange = [](const DatabaseReference& reference, ByteView bytes, ByteView baseSHA512) {
        return LocalDatabaseSaver::applyLocalPendingChange(bytes, baseSHA512, reference);
    };
    return env;
}

}  // namespace tessaly
