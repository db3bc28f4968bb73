#pragma once

#include <optional>

#include "Tessaly/kdbx/InflatePipe.hpp"
#include "Tessaly/kdbx/KDBXXMLParser.hpp"
#include "Tessaly/kdbx/KDBXXMLSerializer.hpp"

namespace tessaly::testing {

// Sends even small documents down the roads that inflate, parse and write on their own threads.
struct ThreadedRoads {
    explicit ThreadedRoads(bool on) {
        if (!on) return;
        KDBXCrypto::InflatePipe::setThreadThresholdForTesting(0);
        KDBXXMLParser::setTwoThreadThresholdForTesting(0);
        // Entries read in runs on other threads, from the first byte on.
        KDBXXMLParser::setEntryThreadsForTesting(2);
        KDBXXMLParser::setEntryBatchThresholdForTesting(0);
        // A group of two entries or more written one entry a chunk, on two threads.
        KDBXXMLSerializer::setEntryThreadsForTesting(2);
        KDBXXMLSerializer::setEntryChunkForTesting(1);
    }
    ~ThreadedRoads() {
        KDBXCrypto::InflatePipe::setThreadThresholdForTesting(KDBXCrypto::InflatePipe::defaultThreadThreshold);
        KDBXXMLParser::setTwoThreadThresholdForTesting(KDBXXMLParser::defaultTwoThreadThreshold);
        KDBXXMLParser::setEntryThreadsForTesting(std::nullopt);
        KDBXXMLParser::setEntryBatchThresholdForTesting(KDBXXMLParser::defaultEntryBatchThreshold);
        KDBXXMLSerializer::setEntryThreadsForTesting(std::nullopt);
        KDBXXMLSerializer::setEntryChunkForTesting(KDBXXMLSerializer::defaultEntryChunk);
    }
};

}  // namespace tessaly::testing
