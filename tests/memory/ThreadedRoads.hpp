#pragma once

#include <optional>

#include "Tessaly/kdbx/InflatePipe.hpp"
#include "Tessaly/kdbx/KDBXXMLParser.hpp"

namespace tessaly::testing {

// Sends even small documents down the roads that inflate and parse on their own threads.
struct ThreadedRoads {
    explicit ThreadedRoads(bool on) {
        if (!on) return;
        KDBXCrypto::InflatePipe::setThreadThresholdForTesting(0);
        KDBXXMLParser::setTwoThreadThresholdForTesting(0);
        // Entries read in runs on other threads, from the first byte on.
        KDBXXMLParser::setEntryThreadsForTesting(2);
        KDBXXMLParser::setEntryBatchThresholdForTesting(0);
    }
    ~ThreadedRoads() {
        KDBXCrypto::InflatePipe::setThreadThresholdForTesting(KDBXCrypto::InflatePipe::defaultThreadThreshold);
        KDBXXMLParser::setTwoThreadThresholdForTesting(KDBXXMLParser::defaultTwoThreadThreshold);
        KDBXXMLParser::setEntryThreadsForTesting(std::nullopt);
        KDBXXMLParser::setEntryBatchThresholdForTesting(KDBXXMLParser::defaultEntryBatchThreshold);
    }
};

}  // namespace tessaly::testing
