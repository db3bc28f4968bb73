#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"
#include "Tessaly/sync/PendingUploadDrainer.hpp"
#include "sync/SaverTestSupport.hpp"

namespace tessaly::testing {

using Drainer = PendingUploadDrainer;
using PushResult = CloudDatabaseSaver::PendingUploadPushResult;

// The cloud saver's push as a server would answer it, one scripted answer per call; a call
// beyond the script fails the test.
struct ScriptedPush {
    struct Call {
        Uuid databaseId;
        Bytes bytes;
        std::optional<std::string> expectedRev;
    };
    std::deque<std::function<PushResult(const DatabaseReference&)>> answers;
    std::vector<Call> calls;

    void answer(PushResult result) {
        answers.push_back([result](const DatabaseReference&) { return result; });
    }
    void fail(std::function<void()> thrower) {
        answers.push_back([thrower](const DatabaseReference&) -> PushResult {
            thrower();
            return PushResult::conflict(std::nullopt);
        });
    }
    // Uploaded: the reference comes back with the revision the server gave.
    void save(std::string newRev) {
        answers.push_back([newRev](const DatabaseReference& reference) {
            auto updated = reference;
            updated.source.cloud->remoteRev = newRev;
            return PushResult::saved(updated);
        });
    }

    auto operation() {
        return [this](const DatabaseReference& reference, ByteView bytes, const std::optional<std::string>& rev) {
            calls.push_back({reference.id, Bytes(bytes.begin(), bytes.end()), rev});
            if (answers.empty()) {
                ADD_FAILURE() << "unexpected push";
                throw CloudProviderError(CloudProviderErrorCode::unknown);
            }
            auto next = std::move(answers.front());
            answers.pop_front();
            return next(reference);
        };
    }
};

// The manual queues a drain runs on, and a way to run everything that is ready.
struct ManualRuntime {
    ManualMainQueue mainQueue;
    ManualWorkerPool workers;

    Drainer::Runtime runtime() { return {mainQueue, workers}; }
    // Main-thread work only: a push waiting for the network stays waiting.
    void runMain() { mainQueue.runUntilIdle(); }
    // Everything, until neither queue has work left.
    void settle() {
        while (mainQueue.runUntilIdle() + workers.runUntilIdle() > 0) {
        }
    }
};

}  // namespace tessaly::testing
