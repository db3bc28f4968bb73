#pragma once

#include "Tessaly/platform/runloop/Clock.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"
#include "Tessaly/platform/runloop/Scheduler.hpp"

namespace tessaly {

// The queues and clocks a session runs on: the real ones in the application, the manual
// ones in tests.
struct SessionRuntime {
    MainQueue& mainQueue;
    WorkerPool& workers;
    Scheduler& scheduler;
    const Clock& clock;
};

}  // namespace tessaly
