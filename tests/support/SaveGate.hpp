#pragma once

// Holds saves running on threads of their own at one step, until the test lets each go: two
// saves held there have certainly both taken the step before either takes the next.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

class SaveGate {
public:
    struct Arrival {
        std::string save;
        std::string detail;  // what the save did at the step, e.g. the scratch name it wrote
    };

    // On the save's thread: notes the step once per save and waits to be let go.
    void arrive(const std::string& save, std::string detail) {
        std::unique_lock lock(mutex_);
        for (const auto& arrival : arrivals_) {
            if (arrival.save == save) return;
        }
        arrivals_.push_back({save, std::move(detail)});
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_ || released_.contains(save); });
    }
    // On the save's thread when the save ends, whether or not it reached the step.
    void ended(const std::string& save) {
        std::lock_guard lock(mutex_);
        ended_.insert(save);
        changed_.notify_all();
    }

    // Waits until each of `saves` has reached the step or ended; the arrivals in order.
    std::vector<Arrival> waitForArrivals(const std::set<std::string>& saves) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
            for (const auto& save : saves) {
                bool arrived = ended_.contains(save);
                for (const auto& arrival : arrivals_) arrived = arrived || arrival.save == save;
                if (!arrived) return false;
            }
            return true;
        });
        return arrivals_;
    }
    // Lets the save go and waits until it has ended.
    void releaseAndWait(const std::string& save) {
        std::unique_lock lock(mutex_);
        released_.insert(save);
        changed_.notify_all();
        changed_.wait(lock, [&] { return ended_.contains(save); });
    }
    // Lets every save go from now on, as a failing test must before it waits for its threads.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Arrival> arrivals_;
    std::set<std::string> released_, ended_;
    bool open_ = false;
};

}  // namespace testsupport
