#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Tessaly/platform/Bytes.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"

namespace tessaly {

// A cloud database made ready to be read: its reference with refreshed cloud metadata and
// the cached copy, with how that copy relates to the server.
struct CloudSyncResolution {
    struct Status {
        enum class Kind { cachedWithError, current, downloaded, offlineCached, disconnectedCached };
        Kind kind = Kind::current;
        std::string message;  // for cachedWithError: the user text of the failure's sync issue

        static Status cachedWithError(std::string message) { return {Kind::cachedWithError, std::move(message)}; }
        static Status of(Kind kind) { return {kind, {}}; }

        // The notice shown above the opened database, or none.
        std::optional<std::string> bannerText() const;

        bool operator==(const Status& o) const {
            return kind == o.kind && (kind != Kind::cachedWithError || message == o.message);
        }
    };

    DatabaseReference reference;
    std::filesystem::path localURL;
    Bytes data;
    Status status;

    bool operator==(const CloudSyncResolution&) const = default;
};

}  // namespace tessaly
