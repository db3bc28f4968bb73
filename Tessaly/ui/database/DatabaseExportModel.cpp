/*
 * Takes an export from request to written file, one at a time. setRequest starts a background
 * read, whose result becomes the payload and opens the exporter; saveTo then writes it on a
 * worker, and finish clears everything whether the export succeeded, failed or was closed. A
 * generation number ties each read to its request, so late results are ignored. Model state
 * changes on the main queue, and background work gets copies and a weak pointer only.
 */
#include "Tessaly/ui/database/DatabaseExportModel.hpp"

namespace tessaly {

namespace {

// Rethrowing is how the type behind an exception_ptr is found. The pointer must not be null.
// Anything not derived from std::exception carries no readable text and gets the fixed sentence.
std::string exportFailureText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "The database file could not be read.";
    }
}

}  // namespace

DatabaseExportRequest DatabaseExportRequest::currentCopy(DatabaseReference reference) {
    return {Kind::currentCopy, std::move(reference), std::nullopt};
}
DatabaseExportRequest DatabaseExportRequest::conflictedPendingUpload(DatabaseReference reference) {
    return {Kind::conflictedPendingUpload, std::move(reference), std::nullopt};
}
DatabaseExportRequest DatabaseExportRequest::ofBackup(DatabaseExportService::Backup backup, DatabaseReference reference) {
    return {Kind::backup, std::move(reference), std::move(backup)};
}
DatabaseExportRequest DatabaseExportRequest::from(const DatabaseListScreenModel::ExportRequest& request) {
    using ListKind = DatabaseListScreenModel::ExportRequest::Kind;
    // Any list request that is not a conflicted upload is treated as a current copy.
    return request.kind == ListKind::conflictedPendingUpload ? conflictedPendingUpload(request.reference)
                                                             : currentCopy(request.reference);
}

std::string DatabaseExportRequest::id() const {
    const std::string reference_ = reference.id.string();
    switch (kind) {
        case Kind::currentCopy: return "current-copy-" + reference_;
        case Kind::conflictedPendingUpload: return "conflicted-pending-upload-" + reference_;
        case Kind::backup:
            // The file name is part of the id because one database can have several backups, and
            // setRequest would otherwise take a second one for the request already running.
            return "backup-" + reference_ + "-" + (backup ? backup->url.filename().string() : std::string());
    }
    return reference_;
}

std::shared_ptr<DatabaseExportModel> DatabaseExportModel::make(Environment environment) {
    return std::shared_ptr<DatabaseExportModel>(new DatabaseExportModel(std::move(environment)));
}

void DatabaseExportModel::setErrorMessage(std::optional<std::string> value) {
    setIfChanged(errorMessage_, std::move(value), registrar, "errorMessage");
}

void DatabaseExportModel::dismissError() { setErrorMessage(std::nullopt); }

void DatabaseExportModel::setRequest(std::optional<DatabaseExportRequest> request) {
    // Compared before request_ is overwritten. The same id again replaces the stored request but
    // lets the running load go on; after finish has cleared request_, the same id starts a new
    // load.
    const bool sameID = request && request_ && request->id() == request_->id();
    request_ = std::move(request);
    registrar.notify("request");
    if (sameID) return;
    ++generation_;  // whatever an earlier load brings now is dropped
    if (request_) load();
}

void DatabaseExportModel::load() {
    // Requires a request, which setRequest checks before calling.
    const auto request = *request_;
    const std::uint64_t generation = generation_;
    std::weak_ptr<DatabaseExportModel> weak = weak_from_this();
    auto apply = [weak, generation](Outcome<DatabaseExportService::ExportPayload> outcome) {
        auto self = weak.lock();
        // The result is dropped if the model is gone, another request has taken over, or finish
        // has already ended this one.
        if (!self || self->generation_ != generation || !self->request_) return;
        if (auto* error = std::get_if<std::exception_ptr>(&outcome)) {
            self->setErrorMessage(exportFailureText(*error));
            self->finish();
            return;
        }
        // The payload is stored before the exporter is shown, so an observer reacting to
        // isExporterPresented finds the data in place.
        self->payload_ = std::get<DatabaseExportService::ExportPayload>(std::move(outcome));
        self->registrar.notify("payload");
        setIfChanged(self->isExporterPresented_, true, self->registrar, "isExporterPresented");
    };
    // Time and zone are taken once at the start, so the file name carries the moment of the
    // request and not the end of a slow read.
    const Date now = environment_.now();
    const TimeZone zone = environment_.timeZone();
    auto& mainQueue = *environment_.mainQueue;
    auto& scheduler = *environment_.scheduler;
    using Payload = DatabaseExportService::ExportPayload;
    switch (request.kind) {
        case DatabaseExportRequest::Kind::conflictedPendingUpload:
            DatabaseExportService::conflictedPendingUploadPayload(request.reference, now, zone, mainQueue, scheduler,
                                                                  apply, environment_.startFileRead);
            return;
        case DatabaseExportRequest::Kind::currentCopy: {
            auto read = [reference = request.reference, now, zone]() -> Payload {
                return {DatabaseExportService::currentCopyData(reference),
                        DatabaseExportService::copyFilename(reference, now, zone)};
            };
            CoordinatedFileReader::withTimeout<Payload>(environment_.limit, read, mainQueue, scheduler, apply,
                                                        environment_.startFileRead);
            return;
        }
        case DatabaseExportRequest::Kind::backup: {
            // The backup is dereferenced unchecked, so a request of this kind must carry one, as
            // ofBackup ensures.
            auto read = [reference = request.reference, backup = *request.backup, zone]() -> Payload {
                return {DatabaseExportService::backupData(backup),
                        DatabaseExportService::backupFilename(reference, backup, zone)};
            };
            CoordinatedFileReader::withTimeout<Payload>(environment_.limit, read, mainQueue, scheduler, apply,
                                                        environment_.startFileRead);
            return;
        }
    }
}

void DatabaseExportModel::finish() {
    setIfChanged(isExporterPresented_, false, registrar, "isExporterPresented");
    if (payload_) {
        std::fill(payload_->data.begin(), payload_->data.end(), 0);
        payload_.reset();
        registrar.notify("payload");
    }
    // The callback runs last, when payload and request are already cleared, so it can set a new
    // request. A repeated finish finds no request and does not call it again.
    if (request_) {
        request_.reset();
        ++generation_;
        registrar.notify("request");
        if (onFinished) onFinished();
    }
}

void DatabaseExportModel::saveTo(const std::filesystem::path& url) {
    if (!payload_) return finish();
    // The worker gets its own copy because finish can overwrite and release payload_ while the
    // write is still running.
    auto data = std::make_shared<Bytes>(payload_->data);
    // Hiding the exporter while the payload stays is the state that exporterClosed recognises as a
    // save in progress.
    setIfChanged(isExporterPresented_, false, registrar, "isExporterPresented");
    std::weak_ptr<DatabaseExportModel> weak = weak_from_this();
    auto write = environment_.write;
    MainQueue* mainQueue = environment_.mainQueue;
    environment_.workers->submit([weak, data, url, write, mainQueue] {
        std::optional<std::string> failure;
        try {
            write(*data, url);
        } catch (...) {
            failure = exportFailureText(std::current_exception());
        }
        // The outcome returns to the main queue, where model state is changed. The queue is held
        // as a plain pointer and must outlive the write.
        mainQueue->post([weak, failure] {
            if (auto self = weak.lock()) self->handleExportCompletion(failure);
        });
    });
}

void DatabaseExportModel::exporterClosed() {
    // Closing after saveTo must not end the export, since handleExportCompletion does that once
    // the write is done. Closing without a save still has the exporter marked as presented and
    // goes on to finish.
    if (payload_ && !isExporterPresented_) return;  // a save is being written
    finish();
}

void DatabaseExportModel::handleExportCompletion(std::optional<std::string> failure) {
    // finish leaves the message alone, so it stays visible after the request is cleared, until
    // dismissError.
    if (failure) setErrorMessage(std::move(failure));
    finish();
}

}  // namespace tessaly
