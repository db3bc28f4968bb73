/*
 * Builds the group tree that the list tests install into a session. listTree puts it together from
 * listEntry and addPasskey, with expiry set relative to the moment passed in. Tests reach entries
 * both by their numbered ids and by their place in the tree, so ids and order are part of what
 * they rely on.
 */
#pragma once

// A session with entries the list rows show in every form: badges, long folders, tags, an
// empty title and markup in the data.

#include "Tessaly/model/PasskeyCredential.hpp"
#include "session/DatabaseViewModelTestSupport.hpp"

namespace tessaly::testing {

inline KPEntry listEntry(int id, std::string title, std::string username, std::vector<std::string> tags = {}) {
    KPEntry entry = sessionEntry(id, std::move(title));
    entry.username = std::move(username);
    entry.tags = std::move(tags);
    // Read from entry.tags, since the parameter has been moved from by now.
    entry.hasTagsElement = !entry.tags.empty();
    return entry;
}

inline void addPasskey(KPEntry& entry) {
    static const SymmetricKey key = SymmetricKey::random();
    entry.customFields[std::string(PasskeyCredential::credentialIDField)] = "Y3JlZA";
    entry.customFields[std::string(PasskeyCredential::relyingPartyField)] = "example.com";
    entry.customFields[std::string(PasskeyCredential::usernameField)] = "ann";
    entry.customFields[std::string(PasskeyCredential::userHandleField)] = "aGFuZGxl";
    entry.passkeyPrivateKey = EncryptedValue::seal(std::string_view("pem"), key);
}

// Root(1): Bank(10); Personal(2) > Finance and Long-Term Savings Accounts(4) > Brokerage(5):
// Broker(50, expired, passkey, code); Mail(6): Work(60), untitled(61), "<b>x</b>"(62);
// Recycle Bin(3): Old(30).
inline KPGroupPtr listTree(Date now) {
    auto root = KPGroup::make(sessionUuid(1), "Root");
    root->entries.push_back(listEntry(10, "Bank", "ann@example.com", {"finance", "Home / Office"}));
    auto personal = KPGroup::make(sessionUuid(2), "Personal");
    auto finance = KPGroup::make(sessionUuid(4), "Finance and Long-Term Savings Accounts");
    auto brokerage = KPGroup::make(sessionUuid(5), "Brokerage");
    // tag10 stands before tag2 on purpose for sorting: a tag list that orders by number must turn
    // them round.
    KPEntry broker = listEntry(50, "Broker", "ann", {"finance", "tag10", "tag2"});
    broker.expires = true;
    broker.expiryTime = now.advanced(-60);
    broker.totpConfig = TOTPConfig{};
    addPasskey(broker);
    // The entry is copied into the group, so its expiry, code and passkey have to be set before
    // this line.
    brokerage->entries.push_back(broker);
    finance->groups.push_back(brokerage);
    personal->groups.push_back(finance);
    auto mail = KPGroup::make(sessionUuid(6), "Mail");
    // "Work" here and "work" on the next entry differ in case alone, and count as two tags.
    mail->entries.push_back(listEntry(60, "Work", "", {"Work"}));
    mail->entries.push_back(listEntry(61, "", "nobody", {"work"}));
    mail->entries.push_back(listEntry(62, "<b>x</b>", "<i>y</i>"));
    auto bin = KPGroup::make(sessionUuid(3), "Recycle Bin");
    bin->entries.push_back(listEntry(30, "Old", ""));
    // Tests index this order: groups[1] is Mail and groups[2] is the bin.
    root->groups = {personal, mail, bin};
    root->recycleBinUUID = bin->id;
    return root;
}

}  // namespace tessaly::testing
