#pragma once

// The website icons of entry rows. Rows paint only what is held here: a row whose host has no
// icon here yet asks once (one lookup per host however many rows and paints), paints its
// standard icon meanwhile, and the answer comes back on the main queue from the lookup behind
// the entry detail's icon (disk cache, then the icon service, off the main thread). Few hosts
// wait at a time: when one more asks, the oldest waiting is dropped and asked again when its
// row is painted again, so the rows on screen come first. Decoded icons are held once per host
// at row size, the least recently painted dropped beyond a bound. With the setting off nothing
// is looked up; `reset` (the session locked) drops everything and answers still on their way.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "Tessaly/ui/entry/WebsiteIconLookup.hpp"

namespace tessaly {

class EntryRowIcons {
public:
    // A decoded icon, shared by every row of its host.
    struct Image {
        virtual ~Image() = default;
    };
    using ImagePtr = std::shared_ptr<const Image>;
    // Starts a lookup; releasing what it returns ends it (the answer never comes then).
    using Lookup = std::function<std::shared_ptr<void>(const std::string& host, WebsiteIconLoader::Done done)>;
    // Row-sized; none when the bytes do not decode.
    using Decode = std::function<ImagePtr(const WebsiteIcon& icon)>;

    struct Limits {
        std::size_t waiting = 64;
        std::size_t icons = 1024;
    };

    struct Row {
        bool customIconDecodes = false;
        // Custom bytes, decoded or not, stop the website lookup.
        bool hasCustomIconData = false;
        // The entry URL's public host; none: no website icon.
        std::optional<std::string> host;
    };
    struct Shown {
        WebsiteIconChoice::Content content = WebsiteIconChoice::Content::standard;
        ImagePtr website;  // for Content::website
    };

    // `websiteIconsOn` is read at every paint; `accepts` at every answer (false: dropped).
    EntryRowIcons(Lookup lookup, Decode decode, std::function<bool()> websiteIconsOn, std::function<bool()> accepts,
                  Limits limits);
    EntryRowIcons(const EntryRowIcons&) = delete;
    EntryRowIcons& operator=(const EntryRowIcons&) = delete;
    ~EntryRowIcons();

    // Called on the main queue when a host's icon is here, to repaint the rows of that host.
    void setOnArrived(std::function<void(const std::string& host)> onArrived) { onArrived_ = std::move(onArrived); }

    // What a row shows: custom, then website, then standard. Asks for the host's icon when it
    // is neither here nor asked for yet.
    Shown shown(const Row& row);
    // Forgets every icon and drops the lookups on their way.
    void reset();

    std::size_t waiting() const { return waiting_.size(); }
    std::size_t iconsHeld() const { return recent_.size(); }

private:
    struct Slot {
        enum class State { waiting, found, missing } state = State::waiting;
        ImagePtr image;
        std::shared_ptr<void> request;
        std::list<std::string>::iterator place;  // in waiting_ or recent_
    };
    ImagePtr found(const std::string& host);
    void ask(const std::string& host);
    void answered(const std::string& host, std::optional<WebsiteIcon> icon);

    Lookup lookup_;
    Decode decode_;
    std::function<bool()> websiteIconsOn_;
    std::function<bool()> accepts_;
    Limits limits_;
    std::function<void(const std::string&)> onArrived_;
    std::unordered_map<std::string, Slot> slots_;
    std::list<std::string> waiting_;  // oldest first
    std::list<std::string> recent_;   // found icons, most recently shown first
    // Answers carry the generation they were asked in; a reset moves it on.
    std::shared_ptr<std::size_t> generation_ = std::make_shared<std::size_t>(0);
};

}  // namespace tessaly
