// kdbx-bench: opens and saves database files with the application's code and prints one
// JSON line of figures. The password comes from KDBX_PASSWORD, never the command line.

#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "Tessaly/bridge/BrowserBridgeRequestHandler.hpp"
#include "Tessaly/bridge/DatabaseSessionBridgeVault.hpp"
#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/kdbx/KDBXWriter.hpp"
#include "Tessaly/kdbx/KDBXXMLParser.hpp"
#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"
#include "Tessaly/session/DatabaseViewModel.hpp"
#include "Tessaly/storage/CoordinatedFileReader.hpp"
#include "Tessaly/storage/DatabaseListStore.hpp"
#include "Tessaly/storage/FileSystem.hpp"
#include "Tessaly/sync/AutoFillSaveCoordinator.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

#include "BenchClock.hpp"

using namespace tessaly;

namespace {

using benchclock::millisecondsSince;
using benchclock::peakRSSKilobytes;
using benchclock::Stopwatch;

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
            // negative, count as below 0x20 and be escaped by mistake.
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // An escape is six characters and the terminator, seven bytes in all.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Reads the whole file into memory and throws when it cannot be opened or yields fewer bytes than
// its measured size. An empty file gives empty Bytes, not an error.
Bytes readFile(const std::string& path) {
    // Opening at the end makes tellg report the size, so the buffer is allocated once; the seek
    // back to 0 must come before the read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw Error("The file could not be read.");
    const auto size = static_cast<std::size_t>(in.tellg());
    Bytes data(size);
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size))) {
        throw Error("The file could not be read.");
    }
    return data;
}

// Builds the key from KDBX_PASSWORD and the optional key file. An unset variable is passed on as
// no password at all, while one that is set but empty is passed on as an empty password.
SymmetricKey compositeKey(const std::optional<std::string>& keyFile) {
    const char* password = std::getenv("KDBX_PASSWORD");
    std::optional<std::string_view> passwordText;
    if (password) passwordText = password;
    if (!keyFile) return KDBXCrypto::compositeKey(passwordText, std::nullopt);
    const Bytes data = readFile(*keyFile);
    return KDBXCrypto::compositeKey(passwordText, ByteView(data));
}

// Running totals over a group tree. add counts the group it is given and then descends, so the
// caller decides whether the root itself is counted.
struct Counts {
    long groups = 0, entries = 0, history = 0, attachments = 0;
    void add(const KPGroup& group) {
        ++groups;
        for (const auto& entry : group.entries) {
            ++entries;
            // History items are counted apart and do not raise the entry count; attachments held
            // only by a history item are not counted either.
            history += static_cast<long>(entry.history.size());
            attachments += static_cast<long>(entry.attachments.size());
        }
        for (const auto& child : group.groups) {
            // A null child is skipped, so it adds nothing to the group count.
            if (child) add(*child);
        }
    }
};

std::string cipherName(ByteView id) {
    switch (resolveOuterCipher(id)) {
        case KDBXOuterCipher::aes256CBC: return "aes256";
        case KDBXOuterCipher::chacha20: return "chacha20";
        case KDBXOuterCipher::twofish256CBC: return "twofish";
    }
    // Reached only for a value outside the three cases above; having no default lets the compiler
    // warn when the enum gains a cipher.
    return "unknown";
}

// Names the key derivation from the header's parameters. A header with no $UUID, a $UUID that is
// not a byte value, or one that matches neither Argon2 identifier is reported as "aes".
std::string kdfName(const KDBXParser::Header& header) {
    const auto uuid = header.kdfParameters.find("$UUID");
    if (uuid == header.kdfParameters.end()) return "aes";
    const auto* bytes = std::get_if<Bytes>(&uuid->second);
    if (bytes && KDBXIdentifiers::matches(*bytes, KDBXIdentifiers::argon2d)) return "argon2d";
    if (bytes && KDBXIdentifiers::matches(*bytes, KDBXIdentifiers::argon2id)) return "argon2id";
    return "aes";
}

// Reads the file and picks the parser from the detected version: 3.1 goes to the KDBX3 parser,
// everything else to the KDBX4 one. Since the read happens in here, the open times taken by the
// callers include it.
KDBXParser::ParsedDatabase open(const std::string& path, ByteView key, const SymmetricKey& sessionKey) {
    const Bytes file = readFile(path);
    if (KDBXParser::detectVersion(file).kind() == KDBXParser::FileVersion::Kind::kdbx3_1) {
        return KDBXParser::parseKDBX3(file, key, sessionKey);
    }
    return KDBXParser::parseKDBX4(file, key, sessionKey, KDFExecutionPolicy::application());
}

// The key derivation alone, timed apart from the open that includes it.
double kdfMilliseconds(const std::string& path, ByteView key) {
    // The file is loaded before either clock starts, so disk time stays out of the derivation
    // figure.
    const Bytes file = readFile(path);
    if (KDBXParser::detectVersion(file).kind() == KDBXParser::FileVersion::Kind::kdbx3_1) {
        // In this branch the legacy header is read as an argument of the derivation call, so that
        // small parse falls inside the timed span.
        const auto start = Stopwatch::now();
        (void)KDBXParser::deriveLegacyMasterKey(key, KDBXParser::readLegacyHeader(file));
        return millisecondsSince(start);
    }
    // The reader keeps its position: the signature and version have to be consumed before the
    // outer header can be read from where they end.
    KDBXParser::ByteReader reader(file);
    KDBXParser::readSignatureAndVersion(reader);
    const auto header = KDBXParser::readOuterHeader(reader);
    // The clock starts only now, with the header already parsed, so the figure holds the
    // derivation alone.
    const auto start = Stopwatch::now();
    (void)KDBXCrypto::deriveKey(key, header.kdfParameters, KDFExecutionPolicy::application());
    return millisecondsSince(start);
}

// The resident set now, as opposed to the peak so far.
long currentRSSKilobytes() {
    // The second field of statm is the resident size in pages. With 4096-byte pages the factor is
    // 4, so 2560 resident pages give 10240 KiB.
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The application's saver with the file at `out` as the database's location; backups go
// to a folder beside it, never into the user's container.
LocalDatabaseSaver::Environment benchSaverEnvironment(const std::string& out) {
    // Starts from the live environment so that the steps not replaced below run as they do in the
    // application.
    auto env = LocalDatabaseSaver::Environment::live();
    const std::filesystem::path target(out);
    const auto backups = target.parent_path() / (target.filename().string() + ".backups");
    // The lambdas hold their paths by value because the environment is used after this function
    // has returned.
    env.resolveLocation = [target](const DatabaseReference&) {
        return std::optional<LocalDatabaseSaver::ResolvedLocation>({target, false});
    };
    env.backupDirectoryURL = [backups](const DatabaseReference&) { return backups; };
    // Does nothing, so a bench run leaves no copy of the saved file in a cache.
    env.cacheSavedFile = [](const std::filesystem::path&, ByteView, const DatabaseReference&) {};
    // Keeps the backup just written plus the keep - 1 others that sort last by path. With keep at
    // 3 and five older files, the two highest names stay and three are removed; with keep at 0 or
    // 1 every older one goes.
    env.pruneBackups = [backups](const DatabaseReference&, int keep, const std::filesystem::path& justWritten) {
        std::vector<std::filesystem::path> files;
        for (const auto& item : std::filesystem::directory_iterator(backups))
            if (item.path() != justWritten) files.push_back(item.path());
        // Descending order puts the names to keep at the front, so the removal loop can simply
        // start after them.
        std::sort(files.begin(), files.end(), std::greater<>());
        for (std::size_t i = static_cast<std::size_t>(std::max(keep - 1, 0)); i < files.size(); ++i)
            std::filesystem::remove(files[i]);
    };
    return env;
}

// The saver's steps timed one by one through its environment: reading the file, its header,
// the backup's bytes (its flush and rename run beside the writer), the writer with the new
// file's writes, and the guarded replacement after it.
struct SavePhases {
    // Guards spent, because a backup's finishing step can report its time while the writer reports
    // its own on another thread.
    std::mutex mutex;
    // Name and milliseconds in the order in which the steps ended, which is also the order json
    // prints them.
    std::vector<std::pair<std::string, double>> spent;

    void add(const char* name, double ms) {
        const std::lock_guard lock(mutex);
        spent.emplace_back(name, ms);
    }

    template <class Step>
    auto run(const char* name, Step&& step) {
        const auto start = Stopwatch::now();
        // The time is recorded by a destructor, so it is taken after the step has run, works alike
        // for steps that return nothing, and is noted even when the step throws.
        struct Record {
            SavePhases& phases;
            const char* name;
            Stopwatch::time_point start;
            ~Record() { phases.add(name, millisecondsSince(start)); }
        } record{*this, name, start};
        return step();
    }

    // Wraps five steps of the environment with timers. The new functions keep a pointer to this
    // object, so it must outlive the returned environment and stay at the same address.
    LocalDatabaseSaver::Environment timed(LocalDatabaseSaver::Environment env) {
        // The init capture copies the original function before the member is overwritten; calling
        // env.readData by reference instead would make the wrapper call itself.
        env.readData = [this, read = env.readData](const auto& url) { return run("read", [&] { return read(url); }); };
        env.extractHeader = [this, header = env.extractHeader](ByteView file, ByteView key, const auto& policy) {
            return run("header", [&] { return header(file, key, policy); });
        };
        // The step has two halves: beginning the backup returns a function that completes it
        // later. Each half is timed under its own name, the second when the returned function is
        // called.
        env.beginBackup = [this, begin = env.beginBackup](ByteView bytes, const auto& url) {
            auto finish = run("backup", [&] { return begin(bytes, url); });
            return std::function<void()>([this, finish] { run("backup_finish", finish); });
        };
        // One call covers two phases, so it is split at the moment the write callback returns: up
        // to there is "write", the rest is "replace". If write ended at 80 ms and the call at 95
        // ms, the figures are 80 and 15.
        env.replaceFileWriting = [this, replace = env.replaceFileWriting](const auto& write, const auto& url,
                                                                          const auto& accepted) {
            const auto start = Stopwatch::now();
            // Starting equal to start means that, if the callback never runs, "write" is 0 and the
            // whole call counts as "replace". If replace throws, neither figure is added.
            auto written = start;
            const auto outcome = replace(
                [&](const auto& out) {
                    write(out);
                    written = Stopwatch::now();
                },
                url, accepted);
            add("write", std::chrono::duration<double, std::milli>(written - start).count());
            add("replace", millisecondsSince(written));
            return outcome;
        };
        return env;
    }

    // Reads spent without taking the lock, so call it only after the save has returned and no step
    // can still be reporting.
    std::string json() const {
        std::string out = "{";
        for (const auto& [name, ms] : spent) {
            // A length above 1 means something follows the opening brace, so the comma is left out
            // before the first figure only.
            if (out.size() > 1) out += ',';
            char figure[32];
            std::snprintf(figure, sizeof figure, "%.0f", ms);
            out += "\"" + name + "\":" + figure;
        }
        return out + "}";
    }
};

// Runs `work` on the session's main queue and waits for it.
template <class Work>
auto onMain(MainQueue& mainQueue, Work work) {
    // The packaged task carries the result or the exception of `work` back to the calling thread,
    // so a throw on the main queue surfaces at get().
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    // A packaged_task cannot be copied, so the posted closure refers to the one in this frame. The
    // function therefore has to wait, and calling it from the main queue itself would block that
    // queue forever.
    mainQueue.post([&task] { task(); });
    return result.get();
}

// The session's list and settings go to a scratch folder, never the user's.
struct ScratchHome {
    // Set only once the folder exists. If the constructor throws before that, the destructor does
    // not run and nothing is removed.
    std::filesystem::path root;
    ScratchHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kdbx-bench-XXXXXX").string();
        // mkdtemp replaces the six X characters in the string itself, so it needs a writable
        // buffer, and pattern then holds the real folder name.
        if (::mkdtemp(pattern.data()) == nullptr) throw Error("No scratch folder could be made.");
        root = pattern;
        ::setenv("CALVENTO_APP_GROUP_CONTAINER", (root / "container").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    }
    ~ScratchHome() {
        // Taking the error code keeps remove_all from throwing out of a destructor; a folder that
        // cannot be removed is left behind.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

// Unlocks FILE through a session on real queues; with `search`, then types it into the
// session's search one character at a time.
int sessionMode(const std::string& command, const std::string& path, const std::optional<std::string>& keyFile,
                const std::string& search) {
    // Declared first for two reasons: the environment variables are set before any session code
    // can look them up, and the folder is removed last, after the session and its queues are gone.
    ScratchHome home;
    std::optional<SecureString> password;
    // With the variable unset the password stays empty of any value, which lets a database locked
    // by a key file alone be opened.
    if (const char* text = std::getenv("KDBX_PASSWORD")) password = SecureString(std::string_view(text));
    std::optional<SecureBytes> keyFileData;
    if (keyFile) {
        const Bytes data = readFile(*keyFile);
        keyFileData = SecureBytes(data.begin(), data.end());
    }
    // The scheduler is given the main queue, so the queue is declared before it and destroyed
    // after it.
    ThreadMainQueue mainQueue;
    ThreadWorkerPool workers;
    ThreadScheduler scheduler(mainQueue);
    auto operations = DatabaseViewModel::Operations::defaults();
    std::filesystem::path file = std::filesystem::absolute(path);
    std::atomic<double> writeMs = 0;  // the saver's call alone, on the worker
    if (command == "session-save") {
        // The save replaces a scratch copy, never the given file.
        const auto copy = home.root / file.filename();
        std::filesystem::copy_file(file, copy);
        // From here on `file` names the copy. This must come before the read operation below is
        // set up, because that lambda captures the path by value.
        file = copy;
        // Replaces the session's saver with the same call aimed at the scratch copy and the bench
        // environment. writeMs is captured by reference, so the call has to finish before this
        // function returns.
        operations.localSave = [out = file.string(), &writeMs](const DatabaseDraft& draft,
                                                               const DatabaseReference& reference,
                                                               const SymmetricKey& key, const Bytes& expected,
                                                               const std::optional<Bytes>& accepted,
                                                               const SymmetricKey* newKey) {
            const auto at = Stopwatch::now();
            auto result = LocalDatabaseSaver::save(
                {draft, reference, key, expected, accepted, newKey, KDFExecutionPolicy::application()},
                benchSaverEnvironment(out));
            writeMs = millisecondsSince(at);
            return result;
        };
    }
    // Ignores the reference and reads the chosen file, so the reference made below needs no stored
    // location.
    operations.localDatabaseRead = [file](const DatabaseReference&) {
        return DatabaseViewModel::LocalDatabaseReadResult{file, CoordinatedFileReader::read(file)};
    };
    // Without a timeout the session cannot lock itself in the middle of a long measurement.
    operations.autoLockTimeout = [] { return SettingsService::AutoLockTimeout::never; };
    // The list the AutoFill refresh hands to the identity store after every edit; no store here.
    std::size_t autoFillEntries = 0;
    operations.refreshAutoFillIdentities = [&autoFillEntries](const KPGroup& tree) {
        autoFillEntries = AutoFillSaveCoordinator::credentialEntries(tree, Date::now()).size();
    };
    DatabaseReference reference;
    // A random id keeps each run's reference distinct from those of other runs.
    reference.id = Uuid::random();
    reference.filename = file.filename().string();
    auto session = DatabaseViewModel::make(reference, {mainQueue, workers, scheduler, SystemClock::shared()},
                                           operations, DatabaseViewModel::SortOrder::title, true);

    // Fulfilled once by the observer, on unlock or on failure. Setting a promise twice throws,
    // which is why `done` is checked first.
    std::promise<void> ready;
    bool done = false;  // outside the observer: the registrar calls copies of it
    std::optional<ObservationRegistrar::Subscription> watch;
    const auto start = Stopwatch::now();
    // Observing and unlocking both happen on the main queue, with the observer in place first, so
    // the change of state cannot slip by unseen.
    onMain(mainQueue, [&] {
        watch.emplace(session->registrar().observe([&](std::string_view property) {
            if (done || property != "state") return;
            const auto kind = session->state().kind;
            if (kind == DatabaseViewModel::State::Kind::unlocked) {
                done = true;
                ready.set_value();
            } else if (kind == DatabaseViewModel::State::Kind::error) {
                done = true;
                // The failure's summary travels as an exception to the waiting thread, where it
                // leaves this function and becomes the error line printed by main.
                ready.set_exception(std::make_exception_ptr(Error(session->state().failure->summary)));
            }
        }));
        session->unlock(std::move(password), std::move(keyFileData));
        return 0;
    });
    // The wait is on the calling thread; the main queue must stay free to deliver the state change
    // that ends it.
    ready.get_future().get();
    const double totalMs = millisecondsSince(start);
    // Taken before the edits and searches below, so that their memory does not enter the unlock's
    // peak.
    const long peakKb = peakRSSKilobytes();

    if (command == "session-open") {
        // The unlock built the tables once inside its total. Here, each timed alone: one build
        // from nothing over the opened tree (what the unlock does); the rebuild after an entry
        // edit (the earlier tables at hand, one text and one user name changed); then that edit
        // through the session with everything it brings (the draft, its rebuild, the search
        // rerun, the AutoFill list). The rebuild with nothing changed and an empty new group are
        // kept as the cheapest cases.
        const auto figures = onMain(mainQueue, [&] {
            // The map orders its keys by name, so the printed order is edit_ms,
            // empty_group_edit_ms, index_ms, rebuild_ms, rebuild_unchanged_ms and not the order of
            // measurement.
            std::map<std::string, double> out;
            auto at = Stopwatch::now();
            {
                // The inner block ends before the clock is read, so the figure covers freeing the
                // tables as well as building them.
                const SessionIndexes fresh(session->currentRootGroup());
            }
            out["index_ms"] = millisecondsSince(at);
            // An entry in the middle of the walk: the texts after it are taken over, not made again.
            const auto& searchable = session->indexes().searchableEntries;
            if (searchable.empty()) throw Error("The database has no searchable entry to edit.");
            // Refers into the session's current tables. All that is needed from the entry is
            // copied into the payload and the edit before applyEdit, which rebuilds those tables.
            const KPEntry& edited = *searchable[searchable.size() / 2];
            auto payload = EntryDraftPayload::fromEntry(edited, *session->sessionKey());
            payload.title += " (edited)";
            payload.username = "kdbx-bench editor";
            const auto edit = EntryEdit::updateEntry(edited.id, payload);
            // The draft is made outside the clock and leaves the session as it was, so the rebuild
            // timed next and the session edit after it both start from the same earlier tables.
            const DatabaseDraft draft = session->makeDraft().applying(edit);
            at = Stopwatch::now();
            {
                const SessionIndexes rebuilt(draft.currentRootGroupStorage(), session->indexes());
            }
            out["rebuild_ms"] = millisecondsSince(at);
            at = Stopwatch::now();
            session->applyEdit({edit});
            out["edit_ms"] = millisecondsSince(at);
            at = Stopwatch::now();
            session->rebuildIndexes();
            out["rebuild_unchanged_ms"] = millisecondsSince(at);
            at = Stopwatch::now();
            session->createGroup("kdbx-bench", *session->topLevelGroupID());
            out["empty_group_edit_ms"] = millisecondsSince(at);
            return out;
        });
        std::printf("{\"total_ms\":%.0f", totalMs);
        for (const auto& [name, ms] : figures) std::printf(",\"%s\":%.1f", name.c_str(), ms);
        std::printf(",\"peak_rss_kb\":%ld,\"autofill_entries\":%zu}\n", peakKb, autoFillEntries);
    } else if (command == "bridge-search") {
        // 100 user names become references to one entry's, as pending edits; then the browser
        // bridge searches for that name through the session, which resolves each reference.
        const auto [first, median, slowest, results] = onMain(mainQueue, [&] {
            const auto& searchable = session->indexes().searchableEntries;
            // One target and 100 referring entries, hence 101.
            if (searchable.size() < 101) throw Error("The database needs at least 101 searchable entries.");
            const KPEntry& target = *searchable.front();
            const std::string reference = "{REF:U@I:" + target.id.string() + "}";
            std::vector<EntryEdit> edits;
            auto payload = EntryDraftPayload::fromEntry(target, *session->sessionKey());
            payload.username = "kdbx-bench-target";
            edits.push_back(EntryEdit::updateEntry(target.id, payload));
            for (std::size_t i = 1; i <= 100; ++i) {
                // Spreads the 100 entries evenly over the list. With 101 entries the indexes are 1
                // to 100, with 1001 they are 10, 20 and so on to 1000. From 101 entries up, index
                // 0 is never hit and none repeats, so the target keeps its own name.
                const KPEntry& entry = *searchable[i * (searchable.size() - 1) / 100];
                auto referring = EntryDraftPayload::fromEntry(entry, *session->sessionKey());
                referring.username = reference;
                edits.push_back(EntryEdit::updateEntry(entry.id, referring));
            }
            // All 101 edits go in as one batch, so the session takes them in a single step. They
            // are applied only now because target and entry refer into tables that the edit
            // replaces.
            session->applyEdit(edits);
            DatabaseSessionBridgeVault vault(session);
            BrowserBridgeRequestHandler handler{{nullptr, nullptr, nullptr, nullptr, nullptr, [] { return Date::now(); }}};
            const nlohmann::json request{{"query", "kdbx-bench-target"}};
            std::vector<double> times;
            std::size_t found = 0;
            // Eleven runs: the first is reported alone, since it may have to do work the later
            // ones find done, and ten remain for the other figures.
            for (int run = 0; run < 11; ++run) {
                const auto at = Stopwatch::now();
                found = handler.searchEntries(vault, request).size();
                times.push_back(millisecondsSince(at));
            }
            const double firstRun = times.front();
            // Sorting skips the first run, so indexes 1 to 10 hold the later runs in order. Index
            // 6 is the upper of their two middle values, and the last is the slowest of those ten,
            // not counting the first run.
            std::sort(times.begin() + 1, times.end());
            return std::tuple<double, double, double, std::size_t>(firstRun, times[6], times.back(), found);
        });
        std::printf("{\"total_ms\":%.0f,\"first_search_ms\":%.1f,\"median_search_ms\":%.1f,"
                    "\"slowest_search_ms\":%.1f,\"results\":%zu}\n",
                    totalMs, first, median, slowest, results);
    } else if (command == "session-save") {
        // One edit, then the session's whole save road until its completion runs.
        std::promise<std::exception_ptr> saved;
        // The clock starts on the main queue after the group has been created, so save_ms leaves
        // out the edit but includes the wait for the completion.
        const auto start = onMain(mainQueue, [&] {
            session->createGroup("kdbx-bench", *session->topLevelGroupID());
            const auto at = Stopwatch::now();
            // The completion hands over a null pointer on success, so the promise carries the
            // error as a value and the waiting thread rethrows it.
            session->save([&saved](std::exception_ptr error) { saved.set_value(error); });
            return at;
        });
        if (auto error = saved.get_future().get()) std::rethrow_exception(error);
        const double saveMs = millisecondsSince(start);
        // A completion without an error is not enough: a conflict or a remaining draft means the
        // edit did not reach the file, and the figures would then describe something other than a
        // full save.
        const bool clean = onMain(mainQueue, [&] { return !session->saveConflict() && !session->draft(); });
        if (!clean) throw Error("The save did not go through.");
        // save_to_unlock divides the save by the unlock: a 300 ms save after a 1200 ms unlock
        // prints 0.25.
        std::printf("{\"total_ms\":%.0f,\"save_ms\":%.0f,\"write_ms\":%.0f,\"save_to_unlock\":%.2f,"
                    "\"peak_rss_kb\":%ld}\n",
                    totalMs, saveMs, writeMs.load(), saveMs / totalMs, peakRSSKilobytes());
    } else {
        const auto [keystrokes, results] = onMain(mainQueue, [&] {
            std::vector<double> times;
            // For "abc" the session is searched with "a", "ab" and "abc", each building on the
            // state the previous one left.
            for (std::size_t n = 1; n <= search.size(); ++n) {
                const auto at = Stopwatch::now();
                session->setSearchText(search.substr(0, n));
                times.push_back(millisecondsSince(at));
                // Printed after the time has been taken, so the output does not lengthen the
                // keystroke, and to stderr so that stdout keeps its single JSON line.
                if (std::getenv("KDBX_BENCH_EACH_KEYSTROKE"))
                    std::fprintf(stderr, "%s\t%.3f ms\t%zu\n", search.substr(0, n).c_str(), times.back(),
                                 session->searchResults().size());
            }
            return std::pair(times, session->searchResults().size());
        });
        std::vector<double> sorted = keystrokes;
        std::sort(sorted.begin(), sorted.end());
        const double slowest = sorted.empty() ? 0 : sorted.back();
        // With an even count this is the upper middle value: of four times it takes the third. An
        // empty search text has no keystrokes and gives 0 for both figures.
        const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
        std::printf("{\"slowest_keystroke_ms\":%.2f,\"median_keystroke_ms\":%.2f,\"results\":%zu}\n", slowest,
                    median, results);
    }
    onMain(mainQueue, [&] {
        // The observer goes before the lock, on the queue it runs on, so the locking does not call
        // it again.
        watch.reset();
        session->lock(false);
        return 0;
    });
    return 0;
}

int usage() {
    std::cerr << "usage: kdbx-bench open FILE [--keyfile KEYFILE]\n"
                 "       kdbx-bench save IN OUT [--keyfile KEYFILE]\n"
                 "       kdbx-bench session-open FILE [--keyfile KEYFILE]\n"
                 "       kdbx-bench search FILE TEXT [--keyfile KEYFILE]\n"
                 "       kdbx-bench session-save FILE [--keyfile KEYFILE]\n"
                 "       kdbx-bench bridge-search FILE [--keyfile KEYFILE]\n"
                 "       kdbx-bench merge FILE OTHER [--keyfile KEYFILE]\n"
                 "       kdbx-bench digest FILE [--keyfile KEYFILE]\n"
                 "The password is read from KDBX_PASSWORD.\n";
    // Differs from the 2 returned for a failed run, so a script can tell a wrong call from a
    // database that would not open.
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::optional<std::string> keyFile;
    // The option may stand anywhere, even before the command. It and its value are taken out so
    // that the argument counts below see only the command and its operands. `open FILE --keyfile`
    // keeps the stray option and ends in the usage text.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--keyfile" && i + 1 < arguments.size()) {
            keyFile = arguments[i + 1];
            arguments.erase(arguments.begin() + static_cast<long>(i), arguments.begin() + static_cast<long>(i) + 2);
            // The erase has shifted the elements, and one key file is all that is accepted; a
            // second pair stays in the list and makes the count wrong.
            break;
        }
    }
    if (arguments.empty()) return usage();
    const std::string command = arguments[0];
    // Counts must match exactly, which is what lets the code below index arguments[1] and
    // arguments[2] without further checks.
    if (!((command == "open" && arguments.size() == 2) || (command == "save" && arguments.size() == 3) ||
          (command == "session-open" && arguments.size() == 2) || (command == "search" && arguments.size() == 3) ||
          (command == "session-save" && arguments.size() == 2) || (command == "bridge-search" && arguments.size() == 2) ||
          (command == "merge" && arguments.size() == 3) || (command == "digest" && arguments.size() == 2))) {
        return usage();
    }
    try {
        // These commands leave before a composite key is made, because the session is given the
        // password and key file and does that work itself within the measured unlock.
        if (command == "session-open" || command == "search" || command == "session-save" ||
            command == "bridge-search") {
            return sessionMode(command, arguments[1], keyFile, command == "search" ? arguments[2] : std::string());
        }
        const SymmetricKey compositeKeyValue = compositeKey(keyFile);
        // A view into compositeKeyValue, which has to stay alive as long as key is used, including
        // by the second thread of the open command.
        const ByteView key = compositeKeyValue.bytes();
        // Made anew in each run. The same key must go to the parser and to whatever later reads
        // the parsed tree, such as the serializer, the merge or the draft.
        const SymmetricKey sessionKey = SymmetricKey::random();
        if (command == "digest") {
            // What the reader made of FILE, written back as XML with a fixed inner stream key
            // so that two builds' readings compare by one digest.
            const auto opened = open(arguments[1], key, sessionKey);
            const Bytes innerKey(64, 0x5A);
            KDBXXMLSerializer serializer(*opened.root, opened.meta, innerKey, sessionKey);
            crypto::Hasher hash(crypto::HashKind::sha256);
            std::size_t bytes = 0;
            // The XML is hashed piece by piece, with 1 MiB asked for as the piece size, so the
            // whole document need not be held in memory at once.
            serializer.serializeInPieces(std::size_t{1} << 20, [&](std::string_view piece) {
                hash.update(view(piece));
                bytes += piece.size();
            });
            std::string hex;
            for (const auto byte : hash.finish()) {
                static constexpr char digits[] = "0123456789abcdef";
                // High half first, then low: the byte 0x3c gives "3" and "c".
                hex += digits[byte >> 4];
                hex += digits[byte & 15];
            }
            // The header's binary fields are not passed to the serializer, so their number is
            // printed beside the digest.
            std::printf("{\"sha256\":\"%s\",\"xml_bytes\":%zu,\"inner_binaries\":%zu}\n", hex.c_str(), bytes,
                        opened.header.innerHeaderBinaryFields.size());
            return 0;
        }
        if (command == "merge") {
            // FILE is the open side; OTHER is read, parsed and merged into it as a save conflict's
            // other copy is, and that whole step is timed against the open of FILE.
            auto start = Stopwatch::now();
            auto opened = open(arguments[1], key, sessionKey);
            const double openMs = millisecondsSince(start);
            // Prepared between the two clocks, so it counts towards neither the open nor the
            // merge.
            KDBXMerger::Side local{opened.root, opened.meta, opened.header.innerHeaderBinaryFields};
            start = Stopwatch::now();
            // Reading OTHER is an argument of the call and so part of the merge time. Only one
            // composite key is passed, so OTHER has to open with the same password and key file as
            // FILE.
            const auto merged = DatabaseViewModel::mergeRemoteCopy(readFile(arguments[2]), compositeKeyValue,
                                                                   sessionKey, local);
            const double mergeMs = millisecondsSince(start);
            const auto& summary = merged.summary;
            std::printf("{\"open_ms\":%.0f,\"merge_ms\":%.0f,\"merge_to_open\":%.2f,\"entries_added\":%jd,"
                        "\"entries_updated\":%jd,\"history_added\":%jd,\"peak_rss_kb\":%ld}\n",
                        openMs, mergeMs, mergeMs / openMs, static_cast<std::intmax_t>(summary.entriesAdded),
                        static_cast<std::intmax_t>(summary.entriesUpdated),
                        static_cast<std::intmax_t>(summary.historyItemsAdded), peakRSSKilobytes());
            return 0;
        }
        if (command == "open") {
            // The derivation is timed on its own in a second run beside the open, so that
            // the command's wall time is the open's alone.
            auto kdfRun = std::async(std::launch::async, [&] { return kdfMilliseconds(arguments[1], key); });
            const auto start = Stopwatch::now();
            const auto opened = open(arguments[1], key, sessionKey);
            const double total = millisecondsSince(start);
            // Waits for the second run only after the open's time has been taken.
            const double kdf = kdfRun.get();
            Counts counts;
            // The root is walked by hand so that it is not counted as a group itself: a root with
            // two empty groups and one entry gives 2 groups and 1 entry.
            for (const auto& group : opened.root->groups) {
                if (group) counts.add(*group);
            }
            for (const auto& entry : opened.root->entries) {
                ++counts.entries;
                counts.history += static_cast<long>(entry.history.size());
                counts.attachments += static_cast<long>(entry.attachments.size());
            }
            const auto& version = opened.header.formatVersion;
            // KDBX4 files show their minor version, so minor 1 prints "4.1"; the older format is
            // the fixed text "3.1".
            const std::string versionText = version.kind() == KDBXParser::FileVersion::Kind::kdbx3_1
                                                ? "3.1"
                                                : "4." + std::to_string(version.minor());
            std::printf(
                "{\"version\":\"%s\",\"cipher\":\"%s\",\"kdf\":\"%s\",\"groups\":%ld,\"entries\":%ld,"
                "\"history\":%ld,\"attachments\":%ld,\"kdf_ms\":%.0f,\"total_ms\":%.0f,\"peak_rss_kb\":%ld}\n",
                versionText.c_str(), cipherName(opened.header.cipherID).c_str(), kdfName(opened.header).c_str(),
                counts.groups, counts.entries, counts.history, counts.attachments, kdf, total, peakRSSKilobytes());
        } else {
            // OUT stands for the database file as it was opened: a missing one starts as IN.
            const std::string& out = arguments[2];
            if (!std::filesystem::exists(out)) storage::writeFileAtomically(out, readFile(arguments[1]));
            // Only the digest of what is on disk is kept, as a session keeps it.
            const Bytes onDiskDigest = crypto::sha512<Bytes>(readFile(out));
            const auto opened = open(arguments[1], key, sessionKey);
            // A draft without edits: the save writes the content of IN over OUT, whatever an
            // existing OUT held before.
            const DatabaseDraft draft(*opened.root, opened.meta, sessionKey);
            DatabaseReference reference;
            reference.id = Uuid::random();
            reference.filename = std::filesystem::path(out).filename().string();
            // Both memory figures are taken before the save, so the peak printed at the end can be
            // set against what loading alone needed.
            const long loadedKilobytes = currentRSSKilobytes();
            const long openPeakKilobytes = peakRSSKilobytes();
            const auto start = Stopwatch::now();
            // Declared outside the call because the timed environment points back to it, and its
            // figures are read once the save is over.
            SavePhases phases;
            const auto result = LocalDatabaseSaver::save({draft, reference, compositeKeyValue, onDiskDigest,
                                                          std::nullopt, nullptr, KDFExecutionPolicy::application()},
                                                         phases.timed(benchSaverEnvironment(out)));
            const double saveMilliseconds = millisecondsSince(start);
            // A save that was refused is not an exception from the saver but a result without a
            // saved value, so it is turned into an error here instead of being printed as a
            // timing.
            if (!result.ifSaved()) throw Error("The file changed while it was saved.");
            std::printf(
                "{\"save_ms\":%.0f,\"bytes\":%ju,\"loaded_rss_kb\":%ld,\"open_peak_rss_kb\":%ld,"
                "\"peak_rss_kb\":%ld,\"phases_ms\":%s}\n",
                saveMilliseconds, static_cast<std::uintmax_t>(std::filesystem::file_size(out)), loadedKilobytes,
                openPeakKilobytes, peakRSSKilobytes(), phases.json().c_str());
        }
    } catch (const std::exception& error) {
        // Failures inside the try block, in any command, end up here as a JSON object on stdout,
        // so a reader of the output always parses one format; the message is escaped because it
        // may hold quotes or a path.
        std::printf("{\"error\":%s}\n", jsonString(error.what()).c_str());
        return 2;
    }
    return 0;
}
