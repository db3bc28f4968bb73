#pragma once

#include "Tessaly/sync/CloudSyncCoordinator.hpp"

// The coordinator's environment with its empty members read as the live ones.
namespace tessaly::sync {

Date now(const CloudSyncCoordinator::Environment& env);
Scheduler& probeScheduler(const CloudSyncCoordinator::Environment& env);
void startProbe(const CloudSyncCoordinator::Environment& env, Task task);

}  // namespace tessaly::sync
