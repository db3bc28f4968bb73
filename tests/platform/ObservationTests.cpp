#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Tessaly/platform/Observation.hpp"

namespace tessaly {
namespace {

// A view that records what it hears; destroying it ends its subscription.
struct Listener {
    Listener(ObservationRegistrar& registrar, std::vector<std::string>& log, std::string name)
        : subscription(registrar.observe([&log, name](std::string_view property) {
              log.push_back(name + ":" + std::string(property));
          })) {}
    ObservationRegistrar::Subscription subscription;
};

TEST(Observation, AnObserverRemovedEarlierInTheRoundIsNotCalled) {
    ObservationRegistrar registrar;
    std::vector<std::string> log;
    // The first observer destroys the second view, as a parent view tearing down a child does.
    std::unique_ptr<Listener> second;
    auto first = registrar.observe([&](std::string_view property) {
        log.push_back("first:" + std::string(property));
        second.reset();
    });
    // Registered after the first, so it comes later in the round.
    second = std::make_unique<Listener>(registrar, log, "second");

    registrar.notify("state");
    EXPECT_EQ(log, (std::vector<std::string>{"first:state"}));
}

TEST(Observation, AnObserverMayCancelItselfAndObserversAddedDuringTheRoundWaitForTheNext) {
    ObservationRegistrar registrar;
    std::vector<std::string> log;
    ObservationRegistrar::Subscription self;
    std::unique_ptr<Listener> late;
    self = registrar.observe([&](std::string_view property) {
        std::string captured = "self:" + std::string(property);
        self.cancel();  // the running function must stay alive until it returns
        log.push_back(captured);
        late = std::make_unique<Listener>(registrar, log, "late");
    });
    registrar.notify("a");
    registrar.notify("b");
    EXPECT_EQ(log, (std::vector<std::string>{"self:a", "late:b"}));
}

TEST(Observation, AnObserverMayDestroyTheRegistrarItIsToldBy) {
    auto registrar = std::make_unique<ObservationRegistrar>();
    std::vector<std::string> log;
    auto first = registrar->observe([&](std::string_view) { registrar.reset(); });
    Listener second(*registrar, log, "second");
    registrar->notify("x");
    // The round finishes safely; the second view is still subscribed, so it hears it.
    EXPECT_EQ(log, (std::vector<std::string>{"second:x"}));
}

TEST(Observation, SetIfChangedNotifiesOnlyOnChange) {
    ObservationRegistrar registrar;
    std::vector<std::string> log;
    Listener listener(registrar, log, "v");
    int field = 1;
    EXPECT_FALSE(setIfChanged(field, 1, registrar, "field"));
    EXPECT_TRUE(setIfChanged(field, 2, registrar, "field"));
    EXPECT_EQ(log, (std::vector<std::string>{"v:field"}));
}

}  // namespace
}  // namespace tessaly
