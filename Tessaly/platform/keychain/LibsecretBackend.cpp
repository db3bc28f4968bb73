/*
 * Stores keychain items in the desktop keyring through libsecret's blocking calls. A key becomes a
 * table of string attributes to match on, while the biometry binding and generic text are saved as
 * further attributes beside the secret. Lookups name only the identifying attributes, so an item
 * is found whatever the other two hold. Both kinds of find go through search, and add and replace
 * both end in store. Library errors pass through failed, which logs and frees them and returns the
 * matching OSStatus.
 */
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstring>
#include <memory>

#include "Tessaly/platform/keychain/LibsecretStatus.hpp"
#include "Tessaly/platform/keychain/SecretBackend.hpp"
#include "Tessaly/platform/log/Log.hpp"

namespace tessaly {
namespace {

const Logger keychainLogger("Keychain");

// The domain is held as a function because GLib assigns quark numbers at run time, so they cannot
// be constants in a table.
struct StatusMapping {
    GQuark (*domain)();
    int code;
    OSStatus status;
};

// Codes are unique only within their domain, so a row has to match on both. An absent item shows
// up as an empty search result rather than an error, which is why NOT_FOUND from GIO is read as a
// missing service.
const StatusMapping statusTable[] = {
    {secret_error_get_quark, SECRET_ERROR_IS_LOCKED, KeychainStatus::interactionNotAllowed},
    {secret_error_get_quark, SECRET_ERROR_NO_SUCH_OBJECT, KeychainStatus::itemNotFound},
    {secret_error_get_quark, SECRET_ERROR_ALREADY_EXISTS, KeychainStatus::duplicateItem},
    {secret_error_get_quark, SECRET_ERROR_PROTOCOL, KeychainStatus::decode},
    {g_io_error_quark, G_IO_ERROR_CANCELLED, KeychainStatus::userCanceled},
    {g_io_error_quark, G_IO_ERROR_PERMISSION_DENIED, KeychainStatus::authFailed},
    {g_io_error_quark, G_IO_ERROR_NOT_FOUND, KeychainStatus::notAvailable},
    {g_io_error_quark, G_IO_ERROR_CONNECTION_REFUSED, KeychainStatus::notAvailable},
    {g_io_error_quark, G_IO_ERROR_TIMED_OUT, KeychainStatus::notAvailable},
    {g_dbus_error_quark, G_DBUS_ERROR_SERVICE_UNKNOWN, KeychainStatus::notAvailable},
    {g_dbus_error_quark, G_DBUS_ERROR_NAME_HAS_NO_OWNER, KeychainStatus::notAvailable},
    {g_dbus_error_quark, G_DBUS_ERROR_NO_SERVER, KeychainStatus::notAvailable},
    {g_dbus_error_quark, G_DBUS_ERROR_SPAWN_FAILED, KeychainStatus::notAvailable},
    {g_dbus_error_quark, G_DBUS_ERROR_TIMEOUT, KeychainStatus::notAvailable},
    {g_dbus_error_quark, G_DBUS_ERROR_NO_REPLY, KeychainStatus::notAvailable},
    {g_dbus_error_quark, G_DBUS_ERROR_ACCESS_DENIED, KeychainStatus::authFailed},
    {g_dbus_error_quark, G_DBUS_ERROR_AUTH_FAILED, KeychainStatus::authFailed},
    {g_dbus_error_quark, G_DBUS_ERROR_INVALID_ARGS, KeychainStatus::param},
};

// libsecret checks attribute tables against this list, so a new attribute has to be declared here
// before it is stored or searched for. The entry with a null name ends the list. With no flags
// set, the schema's name takes part in matching too.
const SecretSchema schema = {
    LibsecretBackend::schemaName,
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"biometry", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"generic", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

using HashTable = std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)>;
using ItemList = std::unique_ptr<GList, void (*)(GList*)>;

// Owns both the list and a reference to each item in it. GLib represents an empty list as null,
// for which the deleter is not run.
ItemList itemList(GList* list) {
    return ItemList(list, [](GList* l) { g_list_free_full(l, g_object_unref); });
}

// Only a SecretItem has a lock state; any other retrievable counts as unlocked.
bool isLocked(SecretRetrievable* item) { return SECRET_IS_ITEM(item) && secret_item_get_locked(SECRET_ITEM(item)); }

// What an item carries besides its secret, as read from the keyring.
KeychainItemAttributes attributesOf(SecretRetrievable* item) {
    KeychainItemAttributes out;
    // The table is released on return, so the texts found in it are copied into strings first.
    HashTable attributes(secret_retrievable_get_attributes(item), &g_hash_table_unref);
    if (attributes) {
        if (auto* binding = static_cast<const char*>(g_hash_table_lookup(attributes.get(), "biometry"))) {
            out.biometryBinding = std::string(binding);
        }
        if (auto* generic = static_cast<const char*>(g_hash_table_lookup(attributes.get(), "generic"))) {
            out.generic = std::string(generic);
        }
    }
    // The label is a fresh allocation owned by the caller, unlike the texts looked up above, so it
    // has to be freed.
    if (gchar* label = secret_retrievable_get_label(item)) {
        out.label = std::string(label);
        g_free(label);
    }
    // A time of zero means that none is known, and leaves the date empty.
    if (guint64 created = secret_retrievable_get_created(item)) {
        out.created = Date::fromUnixSeconds(static_cast<double>(created));
    }
    out.locked = isLocked(item);
    return out;
}

// The attributes that identify the item; the table borrows the key's texts.
HashTable identifying(const KeychainItemKey& key) {
    // Made without free functions, since it owns none of its texts. The key, and whatever a caller
    // adds to the table, must outlive it.
    HashTable table(g_hash_table_new(g_str_hash, g_str_equal), &g_hash_table_unref);
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(key.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(key.account.c_str()));
    // An empty group is left out rather than matched as empty text, so a search then finds items
    // of any group.
    if (!key.accessGroup.empty())
        g_hash_table_insert(table.get(), const_cast<char*>("accessGroup"), const_cast<char*>(key.accessGroup.c_str()));
    return table;
}

// Takes ownership of the error, which must not be null. The status and message are read before it
// is freed, so callers must not touch it afterwards.
OSStatus failed(GError* error, const char* operation) {
    OSStatus status = keychainStatusForError(error);
    keychainLogger.error(std::string(operation) + " failed with status " + std::to_string(status) + ": " + error->message);
    g_error_free(error);
    return status;
}

}  // namespace

OSStatus LibsecretBackend::store(const KeychainItemKey& key, const KeychainItemAttributes& attributes, ByteView secret) {
    auto table = identifying(key);
    // The text is borrowed from the caller's attributes, which stay alive through the store call
    // below.
    if (attributes.biometryBinding) {
        g_hash_table_insert(table.get(), const_cast<char*>("biometry"),
                            const_cast<char*>(attributes.biometryBinding->c_str()));
    }
    // libsecret copies the secret into its own non-pageable memory and clears it on release.
    SecretValue* value = secret_value_new(reinterpret_cast<const char*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream");
    if (attributes.generic) {
        g_hash_table_insert(table.get(), const_cast<char*>("generic"), const_cast<char*>(attributes.generic->c_str()));
    }
    // The label is only for display in keyring tools; lookups here never match on it.
    std::string label = attributes.label ? *attributes.label : "Calvento: " + key.account;
    GError* error = nullptr;
    secret_password_storev_binary_sync(&schema, table.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                       nullptr, &error);
    // Released before the error is tested, so that both outcomes give the reference back.
    secret_value_unref(value);
    if (error) return failed(error, "keychain store");
    return KeychainStatus::success;
}

// The table is tried first, then a fallback by domain. G_DBUS_ERROR_ACCESS_DENIED has a row and
// gives authFailed; G_DBUS_ERROR_FAILED has none but is in the D-Bus domain, so it gives
// notAvailable; G_IO_ERROR_FAILED matches neither and gives internalComponent.
OSStatus keychainStatusForError(const GError* error) {
    if (!error) return KeychainStatus::success;
    for (const auto& m : statusTable) {
        if (error->domain == m.domain() && error->code == m.code) return m.status;
    }
    // A missing bus or an unknown name reported under the D-Bus remote error names.
    if (error->domain == g_dbus_error_quark()) return KeychainStatus::notAvailable;
    return KeychainStatus::internalComponent;
}

OSStatus LibsecretBackend::add(const KeychainItemKey& key, const KeychainItemAttributes& attributes,
                               ByteView secret) {
    KeychainItem existing;
    // Storing would silently overwrite an item with the same attributes, so the key is looked up
    // first. Only itemNotFound lets the store go ahead: a hit becomes duplicateItem, and any other
    // status, such as a missing service, is returned as it is.
    if (OSStatus found = find(key, false, existing); found != KeychainStatus::itemNotFound) {
        return found == KeychainStatus::success ? KeychainStatus::duplicateItem : found;
    }
    return store(key, attributes, secret);
}

OSStatus LibsecretBackend::replace(const KeychainItemKey& key, ByteView secret) {
    // The Secret Service replaces an item with exactly these attributes within the one call.
    return store(key, {}, secret);
}

OSStatus LibsecretBackend::find(const KeychainItemKey& key, bool loadSecret, KeychainItem& out) {
    // Unlocking may show the keyring's own prompt, so only a read of the secret asks for it.
    return search(key, loadSecret, loadSecret, out);
}

OSStatus LibsecretBackend::findWithoutPrompt(const KeychainItemKey& key, KeychainItem& out) {
    // Wants the secret but forbids the unlock, so a locked item gives interactionNotAllowed
    // instead of a prompt.
    return search(key, true, false, out);
}

// Shared by both finds. Attributes are filled in for any item found, even if its secret then turns
// out to be locked, so a caller can have usable attributes along with an error status.
OSStatus LibsecretBackend::search(const KeychainItemKey& key, bool loadSecret, bool mayPrompt, KeychainItem& out) {
    auto table = identifying(key);
    GError* error = nullptr;
    auto flags = mayPrompt ? SECRET_SEARCH_UNLOCK : SECRET_SEARCH_NONE;
    // Without SECRET_SEARCH_ALL, libsecret returns at most one match, so the first node is the
    // only one.
    GList* found = secret_password_searchv_sync(&schema, table.get(), flags, nullptr, &error);
    if (error) return failed(error, "keychain search");
    if (!found) return KeychainStatus::itemNotFound;
    // Keeps the item alive until the function returns; the item pointer below is borrowed from it.
    auto list = itemList(found);
    auto* item = SECRET_RETRIEVABLE(found->data);

    out.attributes = attributesOf(item);
    // Drops any secret left in out by an earlier call, so that an error or an attribute-only read
    // does not return it.
    out.secret.clear();
    if (!loadSecret) return KeychainStatus::success;
    if (out.attributes.locked) {
        // Still locked after the offer to unlock: the user dismissed the keyring's prompt.
        return mayPrompt ? KeychainStatus::userCanceled : KeychainStatus::interactionNotAllowed;
    }
    SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, &error);
    if (error) return failed(error, "keychain read");
    // No value and no error means that the item gave up no secret, which is treated like a locked
    // one.
    if (!value) return KeychainStatus::interactionNotAllowed;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied by length, since a binary secret may contain zero bytes, and before the unref below,
    // which may release the memory behind bytes.
    out.secret.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return KeychainStatus::success;
}

OSStatus LibsecretBackend::list(const std::string& service, const std::string& accessGroup,
                                std::vector<KeychainListedItem>& out) {
    out.clear();
    HashTable table(g_hash_table_new(g_str_hash, g_str_equal), &g_hash_table_unref);
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    if (!accessGroup.empty())
        g_hash_table_insert(table.get(), const_cast<char*>("accessGroup"), const_cast<char*>(accessGroup.c_str()));
    GError* error = nullptr;
    // Asks for every match but not for unlocking, so listing does not prompt; locked items still
    // appear, marked as locked.
    GList* found = secret_password_searchv_sync(&schema, table.get(), SECRET_SEARCH_ALL, nullptr, &error);
    if (error) return failed(error, "keychain listing");
    auto list = itemList(found);
    // With no matches the list is null, the loop does not run, and an empty result counts as
    // success.
    for (GList* node = found; node; node = node->next) {
        auto* item = SECRET_RETRIEVABLE(node->data);
        HashTable attributes(secret_retrievable_get_attributes(item), &g_hash_table_unref);
        // The text belongs to the attribute table of this round, so it has to be used before the
        // table goes out of scope. Items without an account cannot be named by a key and are
        // skipped.
        auto* account = attributes ? static_cast<const char*>(g_hash_table_lookup(attributes.get(), "account")) : nullptr;
        if (!account) continue;
        out.push_back({account, attributesOf(item)});
    }
    return KeychainStatus::success;
}

OSStatus LibsecretBackend::updateGeneric(const KeychainItemKey& key, std::string_view generic) {
    auto table = identifying(key);
    GError* error = nullptr;
    // No unlock is requested, so an update does not prompt; a locked item is refused further down.
    GList* found = secret_password_searchv_sync(&schema, table.get(), SECRET_SEARCH_NONE, nullptr, &error);
    if (error) return failed(error, "keychain search");
    if (!found) return KeychainStatus::itemNotFound;
    auto list = itemList(found);
    auto* item = SECRET_RETRIEVABLE(found->data);
    // Attributes can be rewritten only on a SecretItem, so any other kind of retrievable is
    // refused.
    if (!SECRET_IS_ITEM(item)) return KeychainStatus::param;
    if (isLocked(item)) return KeychainStatus::interactionNotAllowed;
    // The keyring replaces the whole attribute set: carry the others over.
    HashTable current(secret_retrievable_get_attributes(item), &g_hash_table_unref);
    // Unlike the tables from identifying, this one owns its texts and frees them, so whatever goes
    // in must be a g_strdup copy.
    HashTable updated(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free), &g_hash_table_unref);
    GHashTableIter iter;
    gpointer name = nullptr, value = nullptr;
    g_hash_table_iter_init(&iter, current.get());
    while (g_hash_table_iter_next(&iter, &name, &value)) {
        // These names are libsecret's own and are not declared in the schema. The schema name
        // among them is added again from the schema passed to the call below.
        if (g_str_has_prefix(static_cast<const char*>(name), "xdg:")) continue;
        g_hash_table_insert(updated.get(), g_strdup(static_cast<const char*>(name)), g_strdup(static_cast<const char*>(value)));
    }
    // A string_view need not end in a zero byte, which g_strdup relies on, so it is copied into a
    // string first.
    std::string text(generic);
    // Inserted after the loop, so it takes the place of a generic text carried over from the old
    // set; the table frees the value it replaces.
    g_hash_table_insert(updated.get(), g_strdup("generic"), g_strdup(text.c_str()));
    secret_item_set_attributes_sync(SECRET_ITEM(item), &schema, updated.get(), nullptr, &error);
    if (error) return failed(error, "keychain update");
    return KeychainStatus::success;
}

OSStatus LibsecretBackend::remove(const KeychainItemKey& key) {
    auto table = identifying(key);
    GError* error = nullptr;
    // A false result without an error means that nothing matched. With an empty access group, the
    // match is on service and account alone.
    gboolean removed = secret_password_clearv_sync(&schema, table.get(), nullptr, &error);
    if (error) return failed(error, "keychain delete");
    return removed ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

}  // namespace tessaly
