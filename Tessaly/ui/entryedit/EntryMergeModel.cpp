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

EntryMergeModel::EntryMergeModel(std::shared_ptr<DatabaseViewModel> session, const Uuid& sourceEntryID,
                                 std::function<void()> dismiss, std::function<void(const Uuid&)> onMerged)
    : session_(std::move(session)),
      sourceEntryID_(sourceEntryID),
      dismiss_(std::move(dismiss)),
      onMerged_(std::move(onMerged)) {
    sessionSubscription_ = session_->registrar().observe([this](std::string_view) { folded_.reset(); });
}

std::shared_ptr<const EntryMergeModel::Folded> EntryMergeModel::folded() const {
    if (folded_) return folded_;
    auto folded = std::make_shared<Folded>();
    const bool asciiLowercases = unicode::searchFoldsASCIIByLowercasing();
    auto fold = [asciiLowercases](std::string_view text) {
        std::string out;
        unicode::appendSearchFolded(out, text, nullptr, asciiLowercases);
        return out;
    };
    const std::string* lastPath = nullptr;
    for (auto& option : session_->mergeTargetOptions(sourceEntryID_)) {
        if (option.id == sourceEntryID_) continue;
        // Options come group by group: each path is folded once.
        if (!lastPath || *lastPath != option.groupPath) folded->groupPaths.push_back(fold(option.groupPath));
        auto shared = std::make_shared<const DatabaseViewModel::MergeTargetOption>(std::move(option));
        lastPath = &shared->groupPath;
        folded->rows.push_back({shared, fold(shared->title), fold(shared->username), folded->groupPaths.size() - 1});
    }
    folded_ = std::move(folded);
    return folded_;
}

std::vector<EntryMergeModel::Section> EntryMergeModel::sections() const {
    const auto query = unicode::searchFolded(unicode::trimmed(searchText_));
    const auto keep = folded();
    std::vector<bool> pathMatches;
    for (const auto& path : keep->groupPaths) pathMatches.push_back(path.find(query) != std::string::npos);
    std::vector<Section> sections;
    std::size_t sectionPath = std::string::npos;
    for (const auto& row : keep->rows) {
        if (!query.empty() && !pathMatches[row.groupPath] && row.title.find(query) == std::string::npos &&
            row.username.find(query) == std::string::npos) {
            continue;
        }
        if (sections.empty() || sectionPath != row.groupPath) {
            sections.push_back({row.option->groupPath, {}});
            sectionPath = row.groupPath;
        }
        sections.back().candidates.push_back(row.option);
    }
    return sections;
}

std::string EntryMergeModel::candidateTitle(const DatabaseViewModel::MergeTargetOption& option) {
    return option.title.empty() ? "Untitled" : option.title;
}

std::string EntryMergeModel::candidateIdentifier(const DatabaseViewModel::MergeTargetOption& option) {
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
    case Kind::verificationCode: break;
    }
    return "Verification code";
}

void EntryMergeModel::merge() {
    if (!targetID_) return;
    const Uuid target = *targetID_;
    try {
        session_->mergeEntries(sourceEntryID_, target);
    } catch (const std::exception& error) {
        setIfChanged(errorMessage_, std::optional<std::string>(error.what()), registrar_, "errorMessage");
        return;
    }
    std::weak_ptr<DatabaseViewModel> weak = session_;
    session_->save([weak](std::exception_ptr error) {
        auto session = weak.lock();
        if (session && error) session->setSaveError(DatabaseSaveError::from(error));
    });
    auto onMerged = onMerged_;
    if (dismiss_) dismiss_();
    if (onMerged) onMerged(target);
}

}  // namespace tessaly::ui
