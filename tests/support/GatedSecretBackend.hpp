#pragma once

// A keyring that answers only when the test lets it, as a Secret Service whose daemon was
// stopped: a closed call waits at its gate until the test opens it, then answers what the
// test chose, or what the keyring in memory behind it answers. A closed call made on the
// main thread never waits: it is counted, and answers at once as a keyring that gave up
// does, so a road that still waits there fails its test instead of hanging it.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "Tessaly/platform/keychain/KeychainStatus.hpp"
#include "Tessaly/platform/keychain/SecretBackend.hpp"

namespace tessaly::testing {

class GatedSecretBackend final : public SecretBackend {
public:
    enum class Call { add, replace, find, remove, findWithoutPrompt, list, updateGeneric };

    // Made on the test's thread, which stands for the main thread.
    explicit GatedSecretBackend(std::shared_ptr<InMemorySecretBackend> memory = std::make_shared<InMemorySecretBackend>())
        : memory_(std::move(memory)), mainThread_(std::this_thread::get_id()) {}

    InMemorySecretBackend& memory() { return *memory_; }

    void close(Call call) {
        std::lock_guard lock(mutex_);
        gates_[call].closed = true;
    }
    // Waits until a worker stands at the gate; false when the main thread asked instead.
    [[nodiscard]] bool waitForCaller(Call call) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return gates_[call].waiting > 0 || callsOnMainThread_ > 0; });
        return gates_[call].waiting > 0;
    }
    // Lets the callers through; the first one answers `answer` when there is one.
    void open(Call call, std::optional<OSStatus> answer = std::nullopt) {
        {
            std::lock_guard lock(mutex_);
            gates_[call].closed = false;
            gates_[call].answer = answer;
        }
        changed_.notify_all();
    }
    int callsOnMainThread() const {
        std::lock_guard lock(mutex_);
        return callsOnMainThread_;
    }

    OSStatus add(const KeychainItemKey& key, const KeychainItemAttributes& attributes, ByteView secret) override {
        return pass(Call::add, [&] { return memory_->add(key, attributes, secret); });
    }
    OSStatus replace(const KeychainItemKey& key, ByteView secret) override {
        return pass(Call::replace, [&] { return memory_->replace(key, secret); });
    }
    OSStatus find(const KeychainItemKey& key, bool loadSecret, KeychainItem& out) override {
        return pass(Call::find, [&] { return memory_->find(key, loadSecret, out); });
    }
    OSStatus remove(const KeychainItemKey& key) override {
        return pass(Call::remove, [&] { return memory_->remove(key); });
    }
    OSStatus findWithoutPrompt(const KeychainItemKey& key, KeychainItem& out) override {
        return pass(Call::findWithoutPrompt, [&] { return memory_->findWithoutPrompt(key, out); });
    }
    OSStatus list(const std::string& service, const std::string& accessGroup,
                  std::vector<KeychainListedItem>& out) override {
        return pass(Call::list, [&] { return memory_->list(service, accessGroup, out); });
    }
    OSStatus updateGeneric(const KeychainItemKey& key, std::string_view generic) override {
        return pass(Call::updateGeneric, [&] { return memory_->updateGeneric(key, generic); });
    }

private:
    struct Gate {
        bool closed = false;
        int waiting = 0;
        std::optional<OSStatus> answer;
    };

    template <class Operation>
    OSStatus pass(Call call, const Operation& operation) {
        {
            std::unique_lock lock(mutex_);
            auto& gate = gates_[call];
            if (gate.closed && std::this_thread::get_id() == mainThread_) {
                ++callsOnMainThread_;
                changed_.notify_all();
                return KeychainStatus::notAvailable;
            }
            if (gate.closed) {
                ++gate.waiting;
                changed_.notify_all();
                changed_.wait(lock, [&] { return !gate.closed; });
                --gate.waiting;
            }
            if (auto answer = std::exchange(gate.answer, std::nullopt)) return *answer;
        }
        return operation();
    }

    std::shared_ptr<InMemorySecretBackend> memory_;
    const std::thread::id mainThread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Call, Gate> gates_;
    int callsOnMainThread_ = 0;
};

}  // namespace tessaly::testing
