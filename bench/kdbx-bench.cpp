// kdbx-bench: opens and saves database files with the application's code and prints one
// JSON line of figures. The password comes from KDBX_PASSWORD, never the command line.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "Tessaly/kdbx/CompositeKey.hpp"
#include "Tessaly/kdbx/KDBXCiphers.hpp"
#include "Tessaly/kdbx/KDBXDatabaseReader.hpp"
#include "Tessaly/kdbx/KDBXPayload.hpp"
#include "Tessaly/kdbx/KDBXWriter.hpp"
#include "Tessaly/kdbx/KDBXXMLParser.hpp"
#include "Tessaly/platform/crypto/Crypto.hpp"

using namespace tessaly;

namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long peakRSSKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

Bytes readFile(const std::string& path) {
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

SymmetricKey compositeKey(const std::optional<std::string>& keyFile) {
    const char* password = std::getenv("KDBX_PASSWORD");
    std::optional<std::string_view> passwordText;
    if (password) passwordText = password;
    if (!keyFile) return KDBXCrypto::compositeKey(passwordText, std::nullopt);
    const Bytes data = readFile(*keyFile);
    return KDBXCrypto::compositeKey(passwordText, ByteView(data));
}

struct Counts {
    long groups = 0, entries = 0, history = 0, attachments = 0;
    void add(const KPGroup& group) {
        ++groups;
        for (const auto& entry : group.entries) {
            ++entries;
            history += static_cast<long>(entry.history.size());
            attachments += static_cast<long>(entry.attachments.size());
        }
        for (const auto& child : group.groups) {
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
    return "unknown";
}

std::string kdfName(const KDBXParser::Header& header) {
    const auto uuid = header.kdfParameters.find("$UUID");
    if (uuid == header.kdfParameters.end()) return "aes";
    const auto* bytes = std::get_if<Bytes>(&uuid->second);
    if (bytes && KDBXIdentifiers::matches(*bytes, KDBXIdentifiers::argon2d)) return "argon2d";
    if (bytes && KDBXIdentifiers::matches(*bytes, KDBXIdentifiers::argon2id)) return "argon2id";
    return "aes";
}

KDBXParser::ParsedDatabase open(const std::string& path, ByteView key, const SymmetricKey& sessionKey) {
    const Bytes file = readFile(path);
    if (KDBXParser::detectVersion(file).kind() == KDBXParser::FileVersion::Kind::kdbx3_1) {
        return KDBXParser::parseKDBX3(file, key, sessionKey);
    }
    return KDBXParser::parseKDBX4(file, key, sessionKey, KDFExecutionPolicy::application());
}

// The key derivation alone, timed apart from the open that includes it.
double kdfMilliseconds(const std::string& path, ByteView key) {
    const Bytes file = readFile(path);
    if (KDBXParser::detectVersion(file).kind() == KDBXParser::FileVersion::Kind::kdbx3_1) {
        const auto start = Clock::now();
        (void)KDBXParser::deriveLegacyMasterKey(key, KDBXParser::readLegacyHeader(file));
        return millisecondsSince(start);
    }
    KDBXParser::ByteReader reader(file);
    KDBXParser::readSignatureAndVersion(reader);
    const auto header = KDBXParser::readOuterHeader(reader);
    const auto start = Clock::now();
    (void)KDBXCrypto::deriveKey(key, header.kdfParameters, KDFExecutionPolicy::application());
    return millisecondsSince(start);
}

int usage() {
    std::cerr << "usage: kdbx-bench open FILE [--keyfile KEYFILE]\n"
                 "       kdbx-bench save IN OUT [--keyfile KEYFILE]\n"
                 "The password is read from KDBX_PASSWORD.\n";
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    std::optional<std::string> keyFile;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--keyfile" && i + 1 < arguments.size()) {
            keyFile = arguments[i + 1];
            arguments.erase(arguments.begin() + static_cast<long>(i), arguments.begin() + static_cast<long>(i) + 2);
            break;
        }
    }
    if (arguments.empty()) return usage();
    const std::string command = arguments[0];
    if (!((command == "open" && arguments.size() == 2) || (command == "save" && arguments.size() == 3))) {
        return usage();
    }
    try {
        const SymmetricKey compositeKeyValue = compositeKey(keyFile);
        const ByteView key = compositeKeyValue.bytes();
        const SymmetricKey sessionKey = SymmetricKey::random();
        if (command == "open") {
            // The derivation is timed on its own in a second run beside the open, so that
            // the command's wall time is the open's alone.
            auto kdfRun = std::async(std::launch::async, [&] { return kdfMilliseconds(arguments[1], key); });
            const auto start = Clock::now();
            const auto opened = open(arguments[1], key, sessionKey);
            const double total = millisecondsSince(start);
            const double kdf = kdfRun.get();
            Counts counts;
            for (const auto& group : opened.root->groups) {
                if (group) counts.add(*group);
            }
            for (const auto& entry : opened.root->entries) {
                ++counts.entries;
                counts.history += static_cast<long>(entry.history.size());
                counts.attachments += static_cast<long>(entry.attachments.size());
            }
            const auto& version = opened.header.formatVersion;
            const std::string versionText = version.kind() == KDBXParser::FileVersion::Kind::kdbx3_1
                                                ? "3.1"
                                                : "4." + std::to_string(version.minor());
            std::printf(
                "{\"version\":\"%s\",\"cipher\":\"%s\",\"kdf\":\"%s\",\"groups\":%ld,\"entries\":%ld,"
                "\"history\":%ld,\"attachments\":%ld,\"kdf_ms\":%.0f,\"total_ms\":%.0f,\"peak_rss_kb\":%ld}\n",
                versionText.c_str(), cipherName(opened.header.cipherID).c_str(), kdfName(opened.header).c_str(),
                counts.groups, counts.entries, counts.history, counts.attachments, kdf, total, peakRSSKilobytes());
        } else {
            const auto opened = open(arguments[1], key, sessionKey);
            const auto start = Clock::now();
            const Bytes file = KDBXWriter::write(*opened.root, opened.meta, key, sessionKey, opened.header,
                                                 KDFExecutionPolicy::application());
            const double saveMilliseconds = millisecondsSince(start);
            std::ofstream out(arguments[2], std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
            out.close();
            if (!out) throw Error("The file could not be written.");
            std::printf("{\"save_ms\":%.0f,\"bytes\":%zu,\"peak_rss_kb\":%ld}\n", saveMilliseconds, file.size(),
                        peakRSSKilobytes());
        }
    } catch (const std::exception& error) {
        std::printf("{\"error\":%s}\n", jsonString(error.what()).c_str());
        return 2;
    }
    return 0;
}
