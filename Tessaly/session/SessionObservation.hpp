#pragma once

// What every view of the session watches: the registrar its properties are announced on, the
// queues it runs on, which database it is and whether it is open. Every role of the session
// reaches it; the session object implements them all.

#include <cstdint>
#include <optional>

#include "Tessaly/kdbx/KDBXHeader.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/session/SessionRuntime.hpp"
#include "Tessaly/session/SessionTypes.hpp"
#include "Tessaly/storage/DatabaseReference.hpp"

namespace tessaly {

class SessionObservation : public DatabaseViewModelTypes {
public:
    virtual ObservationRegistrar& registrar() = 0;

    // The queues and clock the session runs on; its screens run on the same.
    virtual const SessionRuntime& runtime() const = 0;

    // Identity and lock state.
    virtual const DatabaseReference& databaseReference() const = 0;
    virtual const State& state() const = 0;
    virtual std::int64_t lockCycleID() const = 0;
    virtual const std::optional<KDBXParser::FileVersion>& openedFormatVersion() const = 0;
    // Advanced by every change of the tree the workspace shows.
    virtual std::int64_t contentRevision() const = 0;
    // Unlocked, not read-only and not KDBX 3.1: edits may be made.
    virtual bool isWritable() const = 0;

protected:
    ~SessionObservation() = default;
};

}  // namespace tessaly
