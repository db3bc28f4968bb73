/*
 * Keeps one slot per host and serves each paint from it: shown picks the kind of icon, found reads
 * the slot, ask starts a lookup for a host that has none, and answered turns a waiting slot into
 * found or missing. A waiting slot's place points into waiting_ and a found slot's into recent_,
 * so slot and list entry must change together. No lock guards this state, so calls and answers
 * must share one thread.
 */
#include "Tessaly/ui/lists/EntryRowIcons.hpp"

namespace tessaly {

EntryRowIcons::EntryRowIcons(Lookup lookup, Decode decode, std::function<bool()> websiteIconsOn,
                             std::function<bool()> accepts, Limits limits)
    : lookup_(std::move(lookup)),
      decode_(std::move(decode)),
      websiteIconsOn_(std::move(websiteIconsOn)),
      accepts_(std::move(accepts)),
      limits_(limits) {}

EntryRowIcons::~EntryRowIcons() { reset(); }

EntryRowIcons::Shown EntryRowIcons::shown(const Row& row) {
    if (row.customIconDecodes) return {WebsiteIconChoice::Content::custom, nullptr};
    if (row.hasCustomIconData || !row.host || !lookup_ || !websiteIconsOn_ || !websiteIconsOn_()) return {};
    if (ImagePtr image = found(*row.host)) return {WebsiteIconChoice::Content::website, std::move(image)};
    return {};
}

EntryRowIcons::ImagePtr EntryRowIcons::found(const std::string& host) {
    auto slot = slots_.find(host);
    if (slot == slots_.end()) {
        ask(host);
        return nullptr;
    }
    if (slot->second.state != Slot::State::found) return nullptr;
    // Moves the host to the front as most recently shown; splice keeps the iterator in place
    // valid.
    recent_.splice(recent_.begin(), recent_, slot->second.place);
    return slot->second.image;
}

void EntryRowIcons::ask(const std::string& host) {
    if (limits_.waiting == 0) return;
    // Erasing a slot also releases its request, which ends that lookup. With a limit of 64, a 65th
    // host drops the first.
    while (waiting_.size() >= limits_.waiting) {
        // The oldest waiting host makes room; its row asks again when painted again.
        slots_.erase(waiting_.front());
        waiting_.pop_front();
    }
    auto& slot = slots_[host];
    slot.place = waiting_.insert(waiting_.end(), host);
    std::weak_ptr<std::size_t> generation = generation_;
    const std::size_t asked = *generation_;
    auto request = lookup_(host, [this, generation, asked, host](std::optional<WebsiteIcon> icon, bool) {
        // Tested before this object is touched: an expired pointer means it is gone, a changed
        // number means a reset came after asking.
        auto current = generation.lock();
        if (!current || *current != asked) return;
        answered(host, std::move(icon));
    });
    // An answer may already have come within the call.
    auto asking = slots_.find(host);
    // Looked up afresh because an answer within the call may have settled or removed the slot; a
    // settled slot needs no request.
    if (asking == slots_.end() || asking->second.state != Slot::State::waiting) return;
    if (!request) {
        // Nothing to ask (no lookup installed): asked again at a later paint.
        waiting_.erase(asking->second.place);
        slots_.erase(asking);
        return;
    }
    asking->second.request = std::move(request);
}

void EntryRowIcons::answered(const std::string& host, std::optional<WebsiteIcon> icon) {
    auto slot = slots_.find(host);
    if (slot == slots_.end() || slot->second.state != Slot::State::waiting) return;
    if (accepts_ && !accepts_()) return;
    waiting_.erase(slot->second.place);
    // Released later: the lookup may still be inside the call that brought this answer.
    std::shared_ptr<void> request = std::move(slot->second.request);
    ImagePtr image = icon && decode_ ? decode_(*icon) : nullptr;
    if (!image) {
        // The slot stays as a marker, so later paints do not ask for this host again until a
        // reset.
        slot->second.state = Slot::State::missing;
        return;
    }
    slot->second.state = Slot::State::found;
    slot->second.image = std::move(image);
    slot->second.place = recent_.insert(recent_.begin(), host);
    while (recent_.size() > limits_.icons) {
        slots_.erase(recent_.back());
        recent_.pop_back();
    }
    if (onArrived_) onArrived_(host);
}

void EntryRowIcons::reset() {
    ++*generation_;
    slots_.clear();
    waiting_.clear();
    recent_.clear();
}

}  // namespace tessaly
