/*
 * Lists the entries that another entry can be merged into, filters them by search text, previews
 * the result and carries out the merge. The candidates and their search-folded texts are built on
 * first use and cached until the session's registrar notifies. Typing therefore searches prepared
 * text, while titles and previews are asked of the session on each call. A failed merge leaves the
 * sheet open with an error; a successful one starts the save, dismisses the sheet and reports the
 * target.
 */
#include "Tessaly/ui/entryedit/EntryMergeModel.hpp"

#include "Tessaly/model/UnicodeText.hpp"
#include "Tessaly/session/DatabaseSaveError.hpp"

namespace tessaly::ui {

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

}  // namespace

EntryMergeModel::EntryMergeModel(std::shared_ptr<SessionEditing> session, const Uuid& sourceEntryID,
                                 std::function<void()> dismiss, std::function<void(const Uuid&)> onMerged)
    : session_(std::move(session)),
      sourceEntryID_(sourceEntryID),
      dismiss_(std::move(dismiss)),
      onMerged_(std::move(onMerged)) {
    // The callback captures this, so the model must stay at one address while subscribed; the
    // deleted copy operations see to that.
    sessionSubscription_ = session_->registrar().observe([this](std::string_view) { folded_.reset(); });
}

std::shared_ptr<const EntryMergeModel::Folded> EntryMergeModel::folded() const {
    if (folded_) return folded_;
    auto folded = std::make_shared<Folded>();
    const bool asciiLowercases = unicode::searchFoldsASCIIByLowercasing();
    folded->options = session_->mergeTargetOptions(sourceEntryID_);
    // Takes the source itself out of the list, so it can't be chosen as its own target.
    std::erase_if(folded->options, [this](const auto& option) { return option.id == sourceEntryID_; });
    folded->rows.reserve(folded->options.size());
    // Points into folded->options, which must not grow or be reordered during the loop. If a path
    // comes back after a different one, it gets a new index: A, A, B, A gives 0, 0, 1, 2.
    const std::string* lastPath = nullptr;
    for (const auto& option : folded->options) {
        // Options come group by group: each path is folded once.
        if (!lastPath || *lastPath != option.groupPath) {
            folded->groupPaths.emplace_back();
            unicode::appendSearchFolded(folded->groupPaths.back(), option.groupPath, nullptr, asciiLowercases);
            lastPath = &option.groupPath;
        }
        // Offsets into the shared buffer. If the first option folds to "mail" and "bob", its row
        // is title 0, username 4, end 7, and the next title starts at 7.
        Folded::Row row{folded->text.size(), 0, 0, folded->groupPaths.size() - 1};
        unicode::appendSearchFolded(folded->text, option.title, nullptr, asciiLowercases);
        row.username = folded->text.size();
        unicode::appendSearchFolded(folded->text, option.username, nullptr, asciiLowercases);
        row.end = folded->text.size();
        folded->rows.push_back(row);
    }
    // Stored only once complete, so an exception while building leaves the cache empty and the
    // next call starts over.
    folded_ = std::move(folded);
    return folded_;
}

std::vector<EntryMergeModel::Section> EntryMergeModel::sections() const {
    // The query is folded like the candidates, so both sides compare alike. A query of spaces
    // alone trims to nothing and keeps every row.
    const auto query = unicode::searchFolded(unicode::trimmed(searchText_));
    const auto keep = folded();
    const std::string_view text = keep->text;
    std::vector<bool> pathMatches;
    for (const auto& path : keep->groupPaths) pathMatches.push_back(path.find(query) != std::string::npos);
    auto contains = [&](std::size_t from, std::size_t to) {
        return text.substr(from, to - from).find(query) != std::string_view::npos;
    };
    std::vector<Section> sections;
    std::size_t sectionPath = std::string::npos;
    for (std::size_t i = 0; i < keep->rows.size(); ++i) {
        const auto& row = keep->rows[i];
        // A match on the group path keeps all rows of that group. Title and user name are searched
        // apart so that a match can't straddle them: "lbo" is found in "mailbob" but in neither
        // "mail" nor "bob".
        if (!query.empty() && !pathMatches[row.groupPath] && !contains(row.title, row.username) &&
            !contains(row.username, row.end)) {
            continue;
        }
        // Sections open on the first kept row, so a group without matches gets no header.
        if (sections.empty() || sectionPath != row.groupPath) {
            // Sharing keep with the section leaves its candidate pointers valid after the
            // session's next change drops folded_.
            sections.push_back({keep->options[i].groupPath, {}, keep});
            sectionPath = row.groupPath;
        }
        sections.back().candidates.push_back(&keep->options[i]);
    }
    return sections;
}

std::string EntryMergeModel::candidateTitle(const SessionEditing::MergeTargetOption& option) {
    return option.title.empty() ? "Untitled" : option.title;
}

std::string EntryMergeModel::candidateIdentifier(const SessionEditing::MergeTargetOption& option) {
    return "entry-merge.target." + option.id.string();
}

std::string EntryMergeModel::sourceTitle() const {
    const KPEntry* entry = session_->entry(sourceEntryID_);
    return entry ? entry->title : std::string();
}

std::string EntryMergeModel::targetTitle() const {
    const KPEntry* entry = targetID_ ? session_->entry(*targetID_) : nullptr;
    return entry ? entry->title : std::string();
}

EntryMergeModel::Preview EntryMergeModel::preview() const {
    Preview preview;
    if (!targetID_) return preview;
    // This is a trial run through the session, and canMerge() repeats it on each call. An
    // EntryMerger failure gets the fixed passkey text, other exceptions their own.
    try {
        auto result = session_->previewMerge(sourceEntryID_, *targetID_);
        preview.succeeded = true;
        for (const auto& addition : result.additions) preview.additions.push_back(additionText(addition));
    } catch (const EntryMerger::Failure&) {
        preview.failure = passkeyFailure;
    } catch (const std::exception& error) {
        preview.failure = error.what();
    }
    return preview;
}

std::vector<std::string> EntryMergeModel::footerTexts() const {
    std::vector<std::string> texts{
        "It keeps its own title, user name, password, and website. Its current version is kept in its history.",
        "\u201c" + sourceTitle() + "\u201d moves to the Recycle Bin."};
    const KPEntry* source = session_->entry(sourceEntryID_);
    if (source && !source->attachments.empty()) {
        texts.emplace_back("Attachments are not merged; they stay with the entry in the Recycle Bin.");
    }
    return texts;
}

std::string EntryMergeModel::additionText(const EntryMerger::Addition& addition) {
    using Kind = EntryMerger::Addition::Kind;
    switch (addition.kind) {
    case Kind::urls: return "Websites: " + std::to_string(addition.count);
    case Kind::customFields: return "Fields: " + joined(addition.names);
    case Kind::tags: return "Tags: " + joined(addition.names);
    case Kind::username: return "Username";
    case Kind::password: return "Password";
    case Kind::notes: return "Notes";
    case Kind::passkey: return "Passkey";
    // Leaves the switch for the shared return below, which also gives the function a result for a
    // value outside the enum.
    case Kind::verificationCode: break;
    }
    return "Verification code";
}

void EntryMergeModel::merge() {
    if (!targetID_) return;
    const Uuid target = *targetID_;
    try {
        // Nothing has been saved or dismissed yet, so on an exception the user can read the error
        // and go back or try again.
        session_->mergeEntries(sourceEntryID_, target);
    } catch (const std::exception& error) {
        setIfChanged(errorMessage_, std::optional<std::string>(error.what()), registrar_, "errorMessage");
        return;
    }
    // The save may finish after the sheet has gone, so its completion holds the session weakly and
    // doesn't use the model. A save error therefore goes to the session, not to errorMessage_.
    std::weak_ptr<SessionEditing> weak = session_;
    session_->save([weak](std::exception_ptr error) {
        auto session = weak.lock();
        if (session && error) session->setSaveError(DatabaseSaveError::from(error));
    });
    // dismiss_ may destroy this model, so the callback is copied out first, and target is a local
    // for the same reason.
    auto onMerged = onMerged_;
    if (dismiss_) dismiss_();
    if (onMerged) onMerged(target);
}

}  // namespace tessaly::ui
