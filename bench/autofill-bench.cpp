// autofill-bench: the AutoFill provider's figures, one JSON line per run (see README.md).
//
//   autofill-bench make FILE ENTRIES     writes a KDBX 4 database (the balanced Argon2id preset)
//   autofill-bench open FILE             one open as the application makes it
//   autofill-bench fill FILE             a fill of a named identity: request, unlock, answer
//   autofill-bench search FILE           a list request: request, unlock, the list, a choice, answer
//   autofill-bench refresh ENTRIES       the identity refresh of a database's entries
//
// The password comes from KDBX_PASSWORD. Each run is its own process, so its peak resident
// size is the figure of that one task; run them alternately (compare-autofill.sh).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Tessaly/autofill/CredentialIdentityStore.hpp"
#include "Tessaly/autofill/CredentialIdentityUpdater.hpp"
#include "Tessaly/autofill/CredentialProviderCoordinator.hpp"
#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXWriter.hpp"
#include "Tessaly/storage/Bookmark.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/sync/DatabaseCreationService.hpp"

#include "BenchClock.hpp"

using namespace tessaly;
namespace fs = std::filesystem;

namespace {

using benchclock::millisecondsSince;
using benchclock::peakRSSKilobytes;
using benchclock::processCPUMilliseconds;
using benchclock::Stopwatch;

std::string password() {
    const char* value = std::getenv("KDBX_PASSWORD");
    if (!value) {
        std::cerr << "KDBX_PASSWORD is not set\n";
        std::exit(2);
    }
    return value;
}

// The entry with this index: a title, a user, a site of its own among 1,000 domains.
KPEntry makeEntry(std::size_t index, const SymmetricKey& key) {
    KPEntry entry;
    entry.id = Uuid::random();
    entry.title = "Entry " + std::to_string(index);
    entry.username = "user" + std::to_string(index) + "@example.org";
    entry.url = "https://login" + std::to_string(index % 7) + ".site" + std::to_string(index % 1000) + ".com/";
    entry.password = EncryptedValue::seal("password " + std::to_string(index), key);
    return entry;
}

int make(const fs::path& file, std::size_t count) {
    auto root = KPGroup::make(Uuid::random(), "Root");
    auto top = KPGroup::make(Uuid::random(), "Passwords");
    SymmetricKey sessionKey = SymmetricKey::random();
    for (std::size_t i = 0; i < count; ++i) top->entries.push_back(makeEntry(i, sessionKey));
    root->groups.push_back(top);
    KDBXWriter::NewDatabase settings{
        DatabaseCreationCiphers::identifier(DatabaseCreationCipher::aes256),
        DatabaseCreationService::kdfParameters(DatabaseCreationKDFPreset::balanced, std::nullopt,
                                               std::thread::hardware_concurrency()),
        3,
        {}};
    SymmetricKey composite = KDBXCrypto::compositeKey(password(), std::nullopt);
    Bytes bytes = KDBXWriter::write(*root, KPMeta{}, composite.bytes(), sessionKey, settings,
                                    KDFExecutionPolicy::application());
    storage::writeFileAtomically(file, bytes);
    const KPEntry& first = top->entries.front();
    auto side = nlohmann::json{{"entryID", first.id.string()}, {"user", first.username}}.dump();
    storage::writeFileAtomically(fs::path(file.string() + ".json"), Bytes(side.begin(), side.end()));
    std::cout << nlohmann::json{{"made", file.string()}, {"entries", count}, {"bytes", bytes.size()}}.dump() << "\n";
    return 0;
}

int open(const fs::path& file) {
    auto start = Stopwatch::now();
    SymmetricKey composite = KDBXCrypto::compositeKey(password(), std::nullopt);
    Bytes bytes = storage::readWholeFile(file);
    auto parsed = KDBXParser::parseKDBX4(bytes, composite.bytes(), SymmetricKey::random(),
                                         KDFExecutionPolicy::application());
    double ms = millisecondsSince(start);
    std::cout << nlohmann::json{{"task", "open"}, {"ms", ms}, {"peakKiB", peakRSSKilobytes()}}.dump() << "\n";
    return parsed.root ? 0 : 1;
}

// The window's part done at once: the unlock answered with the password, the list's first
// match chosen.
class AnsweringPresenter final : public CredentialProviderPresenting, public CredentialProviderRequestCompleting {
public:
    std::function<void(std::optional<SecureString>)> passwordAlert;
    std::optional<AutoFillSearchSheet> sheet;
    std::string answer;

    bool hasAppeared() const override { return true; }
    bool isShowingHostedContent() const override { return sheet.has_value(); }
    void showSearchSheet(AutoFillSearchSheet s) override { sheet = std::move(s); }
    void showNoEnabledDatabases(std::function<void()>) override { answer = "no databases"; }
    void showPasskeyCreator(CredentialProviderPasskeyCreatorSheet) override {}
    void removeHostedContent() override { sheet.reset(); }
    void presentMasterPasswordAlert(std::function<void(std::optional<SecureString>)> a) override {
        passwordAlert = std::move(a);
    }
    void presentAlert(CredentialProviderAlert alert, std::function<void(std::size_t)>) override {
        answer = "alert: " + alert.title + " " + alert.message;
    }
    void markRequestFinished() override {}
    CredentialProviderRequestCompleting& completer() override { return *this; }

    void cancelRequest(AutoFillCancelCode code) override { answer = "cancel " + std::to_string(static_cast<int>(code)); }
    void completeRequest(const AutoFillPasswordCredential& c) override { answer = "password for " + std::string(c.user); }
    void completeAssertionRequest(const AutoFillPasskeyAssertionCredential&) override {}
    void completeRegistrationRequest(const AutoFillPasskeyRegistrationCredential&) override {}
    void completeOneTimeCodeRequest(const AutoFillOneTimeCodeCredential&) override {}
};

int request(const fs::path& file, bool search) {
    // A container of this run's own, listing the database with its copy, as the application
    // leaves it; set up before the clock starts.
    char pattern[] = "/tmp/autofill-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 2;
    const fs::path folder = pattern;
    ::setenv("CALVENTO_APP_GROUP_CONTAINER", (folder / "container").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    fs::create_directories(folder / "container");
    DatabaseReference reference;
    reference.id = Uuid::random();
    reference.filename = file.filename().string();
    reference.addedAt = Date{1};
    reference.bookmarkData = storage::Bookmark::create(fs::absolute(file));
    // Listed with its container copy by a child, so that this process's peak is the request's.
    pid_t child = ::fork();
    if (child == 0) {
        bool listed = DatabaseListStore::save({reference});
        if (listed) DatabaseListStore::writeManagedCopy(storage::readWholeFile(file), reference);
        // Opened once in the application: the AutoFill candidate.
        if (listed) DatabaseListStore::recordOpened(reference.id, Date::now());
        ::_exit(listed ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || status != 0) return 2;
    // The entry to fill, as make wrote it beside the file.
    auto first = nlohmann::json::parse(storage::readWholeFile(fs::path(file.string() + ".json")));
    const std::string user = first.at("user");
    const Uuid entryID = *Uuid::parse(first.at("entryID").get<std::string>());

    ManualMainQueue main;
    ManualWorkerPool workers;
    auto presenter = std::make_shared<AnsweringPresenter>();
    auto coordinator = CredentialProviderCoordinator::make(
        presenter, CredentialProviderCoordinator::Environment::live(main, workers));
    auto run = [&] {
        while (main.runUntilIdle() + workers.runUntilIdle() > 0) {
        }
    };

    auto start = Stopwatch::now();
    if (search) {
        coordinator->prepareCredentialList({{"https://login0.site0.com/account", CredentialServiceIdentifier::Type::URL}});
    } else {
        CredentialIdentity identity;
        identity.serviceIdentifier = {"site0.com", CredentialServiceIdentifier::Type::domain};
        identity.user = user;
        identity.recordIdentifier = CredentialRecordIdentifier{reference.id, entryID}.stringValue();
        coordinator->prepareInterfaceToProvideCredential(identity);
    }
    coordinator->viewDidAppear();
    run();
    if (presenter->passwordAlert) {
        auto answer = std::move(presenter->passwordAlert);
        answer(SecureString(password()));
        run();
    }
    std::size_t listed = 0;
    if (presenter->sheet && !presenter->sheet->entries.empty()) {
        listed = presenter->sheet->entries.size();
        presenter->sheet->onSelect(*presenter->sheet->entries.front());
        run();
    }
    double ms = millisecondsSince(start);
    coordinator.reset();
    CredentialIdentityStoreMutationQueue::shared().waitUntilIdle();
    std::cout << nlohmann::json{{"task", search ? "search" : "fill"},
                                {"ms", ms},
                                {"peakKiB", peakRSSKilobytes()},
                                {"answer", presenter->answer},
                                {"listed", listed}}
                     .dump()
              << "\n";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return presenter->answer.starts_with("password") ? 0 : 1;
}

int refresh(std::size_t count) {
    char pattern[] = "/tmp/autofill-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 2;
    const fs::path folder = pattern;
    ::setenv("CALVENTO_APP_GROUP_CONTAINER", folder.c_str(), 1);
    SymmetricKey key = SymmetricKey::random();
    std::vector<KPEntryConstPtr> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) entries.push_back(std::make_shared<const KPEntry>(makeEntry(i, key)));
    SystemCredentialIdentityStore store;
    const Uuid database = Uuid::random();

    // As a session refreshes: the job on the process's identity queue, timed until the queue
    // is idle. The first fills an empty file; the second finds every identity there already.
    // The processor time beside it is the job's: the main thread only waits meanwhile.
    auto timedRefresh = [&](double& cpu) {
        auto start = Stopwatch::now();
        double startCPU = processCPUMilliseconds();
        CredentialIdentityUpdater::refreshDatabase(entries, database);
        CredentialIdentityStoreMutationQueue::shared().waitUntilIdle();
        cpu = processCPUMilliseconds() - startCPU;
        return millisecondsSince(start);
    };
    double firstCPU = 0, againCPU = 0;
    double first = timedRefresh(firstCPU);
    double again = timedRefresh(againCPU);

    auto identities = store.existingIdentities();
    // Its parts: building the identities, the file's text written and read.
    auto start = Stopwatch::now();
    std::size_t built = 0;
    for (const auto& entry : entries) built += CredentialIdentityUpdater::passwordIdentities(*entry, database).size();
    double buildMs = millisecondsSince(start);
    start = Stopwatch::now();
    std::string text = SystemCredentialIdentityStore::encode(identities);
    double encodeMs = millisecondsSince(start);
    start = Stopwatch::now();
    auto decoded = SystemCredentialIdentityStore::decode(text);
    double decodeMs = millisecondsSince(start);
    if (!decoded || decoded->size() != built) return 1;
    // The identities' own JSON: each one's fields, nothing around them.
    std::size_t plain = 0;
    for (const auto& identity : identities) {
        nlohmann::json item{{"type", "password"},
                            {"identifier", identity.serviceIdentifier.identifier},
                            {"user", identity.user},
                            {"recordIdentifier", identity.recordIdentifier.value_or("")}};
        plain += item.dump().size() + 1;
    }
    auto fileSize = fs::file_size(store.file());
    std::cout << nlohmann::json{{"task", "refresh"},  {"entries", count},     {"identities", identities.size()},
                                {"firstMs", first},   {"againMs", again},     {"firstCPUMs", firstCPU},
                                {"againCPUMs", againCPU}, {"fileBytes", fileSize},
                                {"jsonBytes", plain}, {"buildMs", buildMs},   {"encodeMs", encodeMs},
                                {"decodeMs", decodeMs}, {"peakKiB", peakRSSKilobytes()}}
                     .dump()
              << "\n";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string task = argc > 1 ? argv[1] : "";
    try {
        if (task == "make" && argc == 4) return make(argv[2], std::stoul(argv[3]));
        if (task == "open" && argc == 3) return open(argv[2]);
        if ((task == "fill" || task == "search") && argc == 3) return request(argv[2], task == "search");
        if (task == "refresh" && argc == 3) return refresh(std::stoul(argv[2]));
    } catch (const std::exception& error) {
        std::cerr << "autofill-bench: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: autofill-bench make FILE ENTRIES | open FILE | fill FILE | search FILE | refresh ENTRIES\n";
    return 2;
}
