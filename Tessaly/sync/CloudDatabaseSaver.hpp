#pragma once

#include <optional>
#include <string>
#include <variant>

#include "Tessaly/platform/Date.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"
#include "Tessaly/storage/PendingUploadQueue.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

namespace tessaly {

// Writes an edited cloud database back to its server.
struct CloudDatabaseSaver {
    // Every backup file of the system is named this way, from the backup time in UTC.
    static std::string backupFilename(Date time) { return tessaly::backupFilename(time); }

    // The outcome of pushing a queued AutoFill change to the server.
    struct PendingUploadPushResult {
        struct Saved {
            DatabaseReference updatedReference;  // with its cloud state after the upload
            bool operator==(const Saved&) const = default;
        };
        struct Conflict {
            std::optional<std::string> remoteRev;
            bool operator==(const Conflict&) const = default;
        };
        std::variant<Saved, Conflict> value;

        static PendingUploadPushResult saved(DatabaseReference updatedReference) {
            return {Saved{std::move(updatedReference)}};
        }
        static PendingUploadPushResult conflict(std::optional<std::string> remoteRev) {
            return {Conflict{std::move(remoteRev)}};
        }
        const Saved* ifSaved() const noexcept { return std::get_if<Saved>(&value); }
        const Conflict* ifConflict() const noexcept { return std::get_if<Conflict>(&value); }

        bool operator==(const PendingUploadPushResult&) const = default;
    };
};

}  // namespace tessaly
