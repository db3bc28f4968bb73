#pragma once

// The one long-lived model of the list of known databases that the shell reads and
// reloads. Qt-free; the list's own view builds on it.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"

namespace tessaly {

class DatabaseListViewModel {
public:
    struct Environment {
        std::function<DatabaseListStore::List()> load = [] { return DatabaseListStore::load(); };
        std::function<std::optional<DatabaseReference>()> quickLaunchReference = [] {
            return DatabaseListStore::quickLaunchReference();
        };
    };

    DatabaseListViewModel();
    explicit DatabaseListViewModel(Environment environment);

    ObservationRegistrar registrar;

    const DatabaseListStore::List& databases() const { return databases_; }
    void setDatabases(DatabaseListStore::List list);  // "databases", only on change
    // The reload step after any change to the registry: a fresh load, then the row statuses.
    void reload();
    void refreshRowStatuses();

    bool didConsumeInitialLaunchSelection() const { return didConsumeInitialLaunchSelection_; }
    void setDidConsumeInitialLaunchSelection(bool value);
    std::optional<DatabaseReference> quickLaunchReference() const { return environment_.quickLaunchReference(); }

    std::int64_t newDatabaseRequestID() const { return newDatabaseRequestID_; }
    void requestNewDatabase();

    const DatabaseReference* reference(const Uuid& id) const;

    std::function<void(const Uuid&)> autoFillEnabledRefreshHandler;

private:
    Environment environment_;
    DatabaseListStore::List databases_;
    bool didConsumeInitialLaunchSelection_ = false;
    std::int64_t newDatabaseRequestID_ = 0;
};

}  // namespace tessaly
