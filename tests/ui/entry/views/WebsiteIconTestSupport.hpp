/*
 * Creates a temporary folder, puts an icon loader over it into the static slot that the views
 * read, and points the shared defaults at the harness's store; the destructor reverses this. A
 * test builds it from a SessionHarness, whose queue, workers and defaults it uses, then writes
 * icon files with add, for which png can make the bytes. Both slots are static, so two instances
 * alive together would overwrite each other's setup.
 */
#pragma once

// A website icon disk cache of one test and the loader the views share reading it (the icon
// service out of reach), with "Download Website Favicons" on; all undone when it goes.

#include <filesystem>
#include <fstream>
#include <string>

#include <QBuffer>
#include <QColor>
#include <QImage>

#include "Tessaly/model/SettingsService.hpp"
#include "Tessaly/platform/settings/SettingsStore.hpp"
#include "Tessaly/ui/entry/views/EntryIconView.hpp"
#include "Tessaly/ui/entry/views/WebsiteIcons.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {

class CachedWebsiteIcons {
public:
    explicit CachedWebsiteIcons(SessionHarness& harness) {
        // mkdtemp replaces the X characters in place, so the template has to be a writable string;
        // afterwards it holds the name of the folder created.
        std::string pattern = (std::filesystem::temp_directory_path() / "calvento-icons-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        FaviconService::Environment environment;
        environment.cacheDirectory = folder;
        environment.codec = qtImageCodec();
        environment.baseAddress = "http://127.0.0.1:1";
        FaviconView::sharedLoader() = WebsiteIconLoader::make(std::make_shared<const FaviconService>(environment),
                                                              harness.mainQueue, harness.workers);
        UserDefaults::setSharedForTesting(harness.defaults);
        harness.defaults->set(SettingsService::Keys::showWebsiteIcons, true);
    }
    ~CachedWebsiteIcons() {
        FaviconView::sharedLoader().reset();
        UserDefaults::setSharedForTesting(nullptr);
        // With an error code remove_all reports failure without throwing; an exception leaving a
        // destructor would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // A copy's destructor would delete the same folder and clear the shared slots while the other
    // still needs them.
    CachedWebsiteIcons(const CachedWebsiteIcons&) = delete;
    CachedWebsiteIcons& operator=(const CachedWebsiteIcons&) = delete;

    // A 64 x 64 picture of one colour, as PNG.
    static Bytes png(QColor colour) {
        // A new QImage has undefined pixels until fill sets them.
        QImage picture(64, 64, QImage::Format_ARGB32);
        picture.fill(colour);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        return Bytes(bytes.begin(), bytes.end());
    }
    void add(const std::string& host, const Bytes& icon) const {
        // The service's own file name rule is used, so a lookup for the host finds this file. The
        // stream is a temporary that closes at the end of the statement, so the bytes are written
        // out when add returns.
        std::ofstream(folder / FaviconService::cacheFileName(host), std::ios::binary)
            .write(reinterpret_cast<const char*>(icon.data()), static_cast<std::streamsize>(icon.size()));
    }

    std::filesystem::path folder;
};

}  // namespace tessaly::testing
