/*
 * Holds the list of databases the shell shows and tells observers by property name what changed.
 * The list comes from the environment's load function, at construction and again on reload.
 */
#include "Tessaly/app/shell/DatabaseListViewModel.hpp"

namespace tessaly {

DatabaseListViewModel::DatabaseListViewModel() : DatabaseListViewModel(Environment{}) {}

DatabaseListViewModel::DatabaseListViewModel(Environment environment) : environment_(std::move(environment)) {
    databases_ = environment_.load();
    refreshRowStatuses();
}

void DatabaseListViewModel::setDatabases(DatabaseListStore::List list) {
    setIfChanged(databases_, std::move(list), registrar, "databases");
}

void DatabaseListViewModel::reload() {
    setDatabases(environment_.load());
    refreshRowStatuses();
}

void DatabaseListViewModel::refreshRowStatuses() {
    // Row statuses come with the list's own view; the rows then recompute here.
    registrar.notify("rowStatuses");
}

void DatabaseListViewModel::setDidConsumeInitialLaunchSelection(bool value) {
    setIfChanged(didConsumeInitialLaunchSelection_, value, registrar, "didConsumeInitialLaunchSelection");
}

void DatabaseListViewModel::requestNewDatabase() {
    // A counter rather than a flag, so a second request still changes the value.
    ++newDatabaseRequestID_;
    registrar.notify("newDatabaseRequestID");
}

// The pointer reaches into databases_, so it must not be kept across setDatabases or reload.
const DatabaseReference* DatabaseListViewModel::reference(const Uuid& id) const {
    for (const auto& reference : databases_) {
        if (reference.id == id) return &reference;
    }
    return nullptr;
}

}  // namespace tessaly
