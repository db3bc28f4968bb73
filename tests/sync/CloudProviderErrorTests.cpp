/*
 * Pins down how errors of the sync code are worded, compared, classified as offline and turned
 * into issues for display. The same provider error has to give the same issue whether it is
 * converted directly, through the general conversion or from an exception pointer. Save error
 * texts and the banners of a sync status are checked the same way. No network, files or shared
 * state are involved, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Tessaly/platform/net/URLError.hpp"
#include "Tessaly/sync/CloudProviderError.hpp"
#include "Tessaly/sync/CloudSyncCoordinator.hpp"
#include "Tessaly/sync/LocalDatabaseSaver.hpp"

using namespace tessaly;
using Code = CloudProviderErrorCode;
using IssueCode = CloudSyncIssue::Code;

TEST(CloudProviderError, EveryCaseHasItsTextAndIssue) {
    // The text serves twice: as what() of the error and as the message of the issue made from it,
    // so the two cannot drift apart.
    struct Case {
        CloudProviderError error;
        std::string_view text;
        CloudSyncIssue issue;
    };
    // The two conflict rows show that a revision is dropped on the way to an issue: "r7" and no
    // revision give the same one. An unknown error keeps its text in the issue instead, even when
    // it is empty.
    const Case cases[] = {
        {CloudProviderError::conflict("r7"), "This database changed in the cloud. Reload before saving again.",
         {IssueCode::conflict, {}}},
        {CloudProviderError::conflict(std::nullopt), "This database changed in the cloud. Reload before saving again.",
         {IssueCode::conflict, {}}},
        {CloudProviderError::unknown("503 from proxy"), "503 from proxy", {IssueCode::unknown, "503 from proxy"}},
        {CloudProviderError::unknown(""), "", {IssueCode::unknown, ""}},
        {CloudProviderError(Code::invalidConfiguration), "Cloud sync is not configured for this build.",
         {IssueCode::invalidConfiguration, {}}},
        {CloudProviderError(Code::authenticationCancelled), "Authentication was cancelled.",
         {IssueCode::authenticationCancelled, {}}},
        {CloudProviderError(Code::notAuthenticated), "Please reconnect this cloud account.",
         {IssueCode::notAuthenticated, {}}},
        {CloudProviderError(Code::networkUnavailable), "No network connection. Using the cached copy if available.",
         {IssueCode::networkUnavailable, {}}},
        {CloudProviderError(Code::fileNotFound), "The remote database could not be found.", {IssueCode::fileNotFound, {}}},
        {CloudProviderError(Code::writeScopeRequired), "Reconnect this cloud account to save changes.",
         {IssueCode::writeScopeRequired, {}}},
        {CloudProviderError(Code::rateLimited), "The cloud service is busy right now. Try again in a moment.",
         {IssueCode::rateLimited, {}}},
        {CloudProviderError(Code::serviceUnavailable), "The cloud service is temporarily unavailable. Try again later.",
         {IssueCode::serviceUnavailable, {}}},
        {CloudProviderError(Code::insufficientSpace), "There isn't enough storage space in this cloud account.",
         {IssueCode::insufficientSpace, {}}},
        {CloudProviderError(Code::permissionDenied), "You don't have permission to change this file.",
         {IssueCode::permissionDenied, {}}},
        {CloudProviderError(Code::invalidName), "The cloud service rejected this file name.", {IssueCode::invalidName, {}}},
    };
    for (const auto& c : cases) {
        // The expected side is a string_view, so this compares characters and not pointer values.
        EXPECT_EQ(c.error.what(), c.text);
        EXPECT_EQ(c.error.cloudSyncIssue(), c.issue) << c.text;
        // Through the generic conversion, as the sync road meets it.
        EXPECT_EQ(CloudSyncIssue::from(c.error), c.issue) << c.text;
        // Here the static type is gone and the conversion has to recover it from the pointer;
        // losing it would turn the row into an unknown issue.
        EXPECT_EQ(CloudSyncIssue::from(std::make_exception_ptr(c.error)), c.issue) << c.text;
        EXPECT_EQ(c.error.cloudSyncIssue().message(), c.text);
    }
}

TEST(CloudProviderError, EqualityTakesThePayload) {
    // A copy caught where the sync road catches it keeps its payload.
    const auto caught = [](const CloudProviderError& error) {
        try {
            std::rethrow_exception(std::make_exception_ptr(error));
        } catch (const CloudProviderError& e) {
            return e;
        }
    };
    EXPECT_EQ(CloudProviderError::conflict(std::nullopt), CloudProviderError(Code::conflict));
    EXPECT_EQ(caught(CloudProviderError::conflict("1")), CloudProviderError::conflict("1"));
    EXPECT_NE(CloudProviderError::conflict("1"), CloudProviderError::conflict("2"));
    EXPECT_NE(CloudProviderError::conflict("1"), CloudProviderError::conflict(std::nullopt));
    // An empty revision is still a revision, and differs from having none.
    EXPECT_NE(CloudProviderError::conflict(""), CloudProviderError::conflict(std::nullopt));
    EXPECT_EQ(caught(CloudProviderError::unknown("a")), CloudProviderError::unknown("a"));
    EXPECT_NE(CloudProviderError::unknown("a"), CloudProviderError::unknown("b"));
    // For unknown the rule is the other way round: an empty text equals an error built from the
    // code alone.
    EXPECT_EQ(CloudProviderError::unknown(""), CloudProviderError(Code::unknown));
    EXPECT_NE(CloudProviderError(Code::rateLimited), CloudProviderError(Code::serviceUnavailable));
    // The text of a case is no payload: unknown carrying a case's text is still unknown.
    EXPECT_NE(CloudProviderError::unknown(CloudProviderError::text(Code::fileNotFound)),
              CloudProviderError(Code::fileNotFound));
    EXPECT_EQ(CloudProviderError::conflict("r").remoteRev(), "r");
}

namespace {
// An error of another domain that happens to carry an offline-looking number.
enum class OtherCode { notConnected = -1009 };
// Shares the number but not the type, so the check below fails if offline is ever decided by the
// number alone.
struct OtherError : TypedError<OtherCode> {
    OtherError() : TypedError(OtherCode::notConnected, "other") {}
};
}  // namespace

TEST(CloudProviderError, OfflineMeansTheServerCannotBeReachedNow) {
    // Passing the base class makes the classification depend on the dynamic type, as in a handler
    // that catches std::exception.
    const auto offline = [](const std::exception& e) { return CloudProviderError::isOffline(e); };
    for (auto code : {Code::networkUnavailable, Code::serviceUnavailable}) EXPECT_TRUE(offline(CloudProviderError(code)));
    // These are not connection failures: a rate limit or a missing file, for example, is an answer
    // from the service.
    for (auto code : {Code::rateLimited, Code::notAuthenticated, Code::fileNotFound, Code::invalidConfiguration})
        EXPECT_FALSE(offline(CloudProviderError(code)));
    EXPECT_FALSE(offline(CloudProviderError::conflict(std::nullopt)));
    // Worded like a timeout, but the code decides and not the text; the runtime_error further down
    // checks the same for a foreign type.
    EXPECT_FALSE(offline(CloudProviderError::unknown("The request timed out.")));

    using U = URLErrorCode;
    for (auto code : {U::notConnectedToInternet, U::networkConnectionLost, U::timedOut, U::cannotFindHost,
                      U::cannotConnectToHost, U::dnsLookupFailed, U::internationalRoamingOff, U::callIsActive,
                      U::dataNotAllowed})
        EXPECT_TRUE(offline(URLError(code))) << static_cast<int>(code);
    // A bad response or an untrusted certificate means that something did answer, so working
    // offline from the cache is not the explanation to give.
    for (auto code : {U::badServerResponse, U::cancelled, U::secureConnectionFailed, U::serverCertificateUntrusted,
                      U::unknown})
        EXPECT_FALSE(offline(URLError(code))) << static_cast<int>(code);

    EXPECT_FALSE(offline(OtherError()));
    EXPECT_FALSE(offline(std::runtime_error("The Internet connection appears to be offline.")));
    EXPECT_TRUE(CloudProviderError::isOffline(std::make_exception_ptr(URLError(U::timedOut))));
    // Rethrowing a null exception_ptr is undefined behaviour, so the function has to test for null
    // before it looks inside.
    EXPECT_FALSE(CloudProviderError::isOffline(std::exception_ptr()));
    // A thrown int does not derive from std::exception, so a handler for that base alone would let
    // it escape.
    EXPECT_FALSE(CloudProviderError::isOffline(std::make_exception_ptr(7)));
}

TEST(CloudProviderError, OtherErrorsBecomeUnknownWithTheirText) {
    // A timeout counts as offline in the test above, yet the general conversion gives it no
    // network code: errors of other types become unknown and keep their text.
    EXPECT_EQ(CloudSyncIssue::from(URLError(URLErrorCode::timedOut)),
              (CloudSyncIssue{IssueCode::unknown, "The request timed out."}));
    EXPECT_EQ(CloudSyncIssue::from(SaveError(SaveErrorCode::saveContextUnavailable)),
              (CloudSyncIssue{IssueCode::unknown, "The database is not ready to save."}));
}

TEST(SaveTypes, ErrorTextsAndBanners) {
    struct Case {
        SaveErrorCode code;
        std::string_view text;
    };
    const Case cases[] = {
        {SaveErrorCode::databaseIsReadOnly, "This database is read-only."},
        {SaveErrorCode::databaseLocationUnavailable, "The database file could not be located."},
        {SaveErrorCode::saveContextUnavailable, "The database is not ready to save."},
        {SaveErrorCode::rekeyVerificationFailed, "The new database could not be verified after encryption."},
        {SaveErrorCode::rekeyAppliedRemotely,
         "The new master key was uploaded, but the local copy could not be updated. The cloud file now requires the new "
         "master key."},
    };
    for (const auto& c : cases) EXPECT_EQ(SaveError(c.code).what(), c.text);

    using Status = CloudSyncResolution::Status;
    using Kind = Status::Kind;
    // No value means that no banner is shown: the file is up to date, so there is nothing to tell.
    EXPECT_EQ(Status::of(Kind::current).bannerText(), std::nullopt);
    EXPECT_EQ(Status::of(Kind::downloaded).bannerText(), std::nullopt);
    EXPECT_EQ(Status::of(Kind::offlineCached).bannerText(), "Using the cached copy offline.");
    EXPECT_EQ(Status::of(Kind::disconnectedCached).bannerText(),
              "Using the cached copy. Reconnect this cloud account to refresh.");
    EXPECT_EQ(Status::cachedWithError("Server said no").bannerText(), "Server said no");
    EXPECT_NE(Status::cachedWithError("a"), Status::cachedWithError("b"));
    // The message counts in equality only where the status shows it: two cached errors with "a"
    // and "b" differ, while two current statuses with the same texts are equal.
    EXPECT_EQ((Status{Kind::current, "a"}), (Status{Kind::current, "b"}));
}
