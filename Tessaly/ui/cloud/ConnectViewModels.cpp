/*
 * Runs one connect attempt at a time for each of the FTP and WebDAV forms. An attempt clears the
 * old message, checks the input on the main thread, raises isConnecting_ and sends the blocking
 * connect to a worker, which catches what is thrown and posts an account or an error back. The
 * posted step locks a weak pointer, so a worker does not keep a closed form alive. The Nextcloud
 * way puts a browser sign-in and a user id lookup before the same connect and ends in the same
 * finishAttempt(). makeManualConnectForm() picks the form by what the provider can be cast to and
 * wires up the sign-in.
 */
#include "Tessaly/ui/cloud/ConnectViewModels.hpp"

#include "Tessaly/storage/Text.hpp"
#include "Tessaly/ui/cloud/CloudFileBrowserSession.hpp"

namespace tessaly {
namespace {

const char* const notUnderstoodText = "The server's sign-in response was not understood.";
// Shared because both ways of the WebDAV form meet this case: connect() by a prefix test,
// signInWithNextcloud() through the URL parser.
const char* const insecureHTTPText = "Turn on Allow Unencrypted HTTP in Advanced to use an http:// server address.";
const char* const invalidURLText = "The server address is not a valid URL.";

// Rethrows to learn the type, since an exception_ptr cannot be looked into directly. The pointer
// must not be null: rethrow_exception has no defined result for it. An error of another type
// counts as no match.
bool isCode(const std::exception_ptr& error, CloudProviderErrorCode code) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudProviderError& failure) {
        return failure.code() == code;
    } catch (...) {
        return false;
    }
}

}  // namespace

// MARK: FTP

std::shared_ptr<FTPConnectViewModel> FTPConnectViewModel::make(std::shared_ptr<FTPConnecting> connector,
                                                               ConnectFormEnvironment environment) {
    // weak_from_this() in connect() needs a model owned by a shared_ptr, so the constructor is
    // private and reached through here. make_shared could not call it, hence the plain new.
    return std::shared_ptr<FTPConnectViewModel>(new FTPConnectViewModel(std::move(connector), environment));
}

FTPConnectViewModel::FTPConnectViewModel(std::shared_ptr<FTPConnecting> connector, ConnectFormEnvironment environment)
    : connector_(std::move(connector)), environment_(environment) {}

// connect() uses this twice: for the address check before a worker starts and for the worker's own
// error. Errors without wording of their own here end at cloudErrorText(). The pointer must not be
// null.
std::string FTPConnectViewModel::message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const FTPURLError& failure) {
        switch (failure.code()) {
        case FTPURLErrorCode::unencryptedNotAllowed:
            return "FTP is not encrypted. Turn on Allow Unencrypted FTP to connect.";
        case FTPURLErrorCode::unsupportedScheme: return "The server address must start with ftp://.";
        case FTPURLErrorCode::empty:
        case FTPURLErrorCode::malformed:
        case FTPURLErrorCode::missingHost: return invalidURLText;
        }
    } catch (const CloudProviderError& failure) {
        if (failure.code() == CloudProviderErrorCode::notAuthenticated)
            return "The FTP username or password was rejected.";
        if (failure.code() == CloudProviderErrorCode::fileNotFound) return "The FTP server has no folder at this path.";
    } catch (...) {
    }
    return cloudErrorText(error);
}

void FTPConnectViewModel::connect(ConnectedHandler onConnected) {
    // The flag stays up from the submit until the posted answer, so a second press cannot start a
    // parallel attempt.
    if (isConnecting_) return;
    setIfChanged(errorMessage_, std::optional<std::string>(), registrar, "errorMessage");
    const std::string address = storage::trimmedWhitespace(serverURL_);
    const std::string user = storage::trimmedWhitespace(username_);
    if (address.empty()) return fail("Enter the FTP server address.");
    if (user.empty()) return fail("Enter your username.");
    // The password is tested and sent untrimmed, since spaces may belong to it: two spaces pass
    // here, while a username of two spaces is refused above.
    if (password_.empty()) return fail("Enter your password.");
    FTPConnectionConfiguration configuration{address, user, password_, allowsUnencryptedFTP_};
    // Only the throw matters: the normalized URL is dropped and the trimmed text goes to the
    // connector. A bad address is thus reported without starting a worker.
    try {
        (void)FTPConnectionConfiguration::normalizedServerURL(address, allowsUnencryptedFTP_);
    } catch (...) {
        return fail(message(std::current_exception()));
    }
    setIfChanged(isConnecting_, true, registrar, "isConnecting");
    // The worker captures the connector, the configuration and the queue pointer for itself and
    // the form only weakly, so it touches no member of the form off the main thread. The main
    // queue must outlive the submitted work.
    std::weak_ptr<FTPConnectViewModel> weak = weak_from_this();
    MainQueue* mainQueue = environment_.mainQueue;
    environment_.workers->submit([weak, mainQueue, connector = connector_, configuration = std::move(configuration),
                                  onConnected = std::move(onConnected)]() mutable {
        std::optional<CloudAccount> account;
        std::exception_ptr error;
        try {
            account = connector->connect(configuration);
        } catch (...) {
            error = std::current_exception();
        }
        mainQueue->post([weak, account, error, onConnected = std::move(onConnected)] {
            // A form closed meanwhile is gone; its attempt ends here.
            auto self = weak.lock();
            if (!self) return;
            if (account) {
                // The flag falls before the handler runs, so the handler sees a finished attempt.
                // The locked self keeps the form alive even if the handler drops the last other
                // reference.
                setIfChanged(self->isConnecting_, false, self->registrar, "isConnecting");
                if (onConnected) onConnected(*account);
            } else {
                // The message is set first, so an observer told that connecting has ended already
                // finds the reason.
                self->fail(message(error));
                setIfChanged(self->isConnecting_, false, self->registrar, "isConnecting");
            }
        });
    });
}

// MARK: WebDAV

std::shared_ptr<WebDAVConnectViewModel> WebDAVConnectViewModel::make(std::shared_ptr<WebDAVConnecting> connector,
                                                                     Environment environment) {
    // The sign-in is made after the model because its opener needs a weak pointer to it. With a
    // strong one the model and signIn_ could keep each other alive, and the destructor that
    // cancels the sign-in would not run.
    auto model = std::shared_ptr<WebDAVConnectViewModel>(new WebDAVConnectViewModel(std::move(connector), environment));
    if (model->environment_.makeSignIn) {
        std::weak_ptr<WebDAVConnectViewModel> weak = model;
        BrowserOpener opener = model->environment_.openInBrowser;
        model->signIn_ = model->environment_.makeSignIn([weak, opener](const URL& page) {
            // The page is recorded only once the browser took it, so loginPage_ does not name a
            // page that failed to open.
            if (!opener || !opener(page)) return false;
            if (auto self = weak.lock()) self->setLoginPage(page.string());
            return true;
        });
    }
    return model;
}

WebDAVConnectViewModel::WebDAVConnectViewModel(std::shared_ptr<WebDAVConnecting> connector, Environment environment)
    : connector_(std::move(connector)), environment_(std::move(environment)) {}

WebDAVConnectViewModel::~WebDAVConnectViewModel() {
    if (signIn_) signIn_->cancel();
}

bool WebDAVConnectViewModel::canSignInWithNextcloud() const {
    return !isConnecting_ && !storage::trimmedWhitespace(serverURL_).empty();
}

std::string WebDAVConnectViewModel::advancedFooter() const {
    return allowsUnencryptedHTTP_ ? "HTTP sends your WebDAV username, password, and database traffic without "
                                    "encryption. Only use it on a local network you trust."
                                  : "Keep this off unless your trusted local WebDAV server cannot use HTTPS.";
}

std::string WebDAVConnectViewModel::message(const std::exception_ptr& error) {
    if (isCode(error, CloudProviderErrorCode::notAuthenticated)) return "The WebDAV username or password was rejected.";
    return cloudErrorText(error);
}

URL WebDAVConnectViewModel::nextcloudWebDAVURL(const URL& serverURL, std::string_view user) {
    // One segment: a "/" in the name must not reach another folder, nor "." or ".." a parent.
    if (user.empty() || user == "." || user == "..") throw CloudProviderError::unknown(notUnderstoodText);
    // The joining slash is added only where it is missing: path "/cloud" and user "anna" give
    // "/cloud/remote.php/dav/files/anna/", an empty path gives "/remote.php/dav/files/anna/".
    URL address = serverURL;
    if (address.path.empty() || address.path.back() != '/') address.path.push_back('/');
    address.path += "remote.php/dav/files/" + percentEncoded(user, URLCharacters::pathSegment) + "/";
    return address;
}

WebDAVConnectionConfiguration WebDAVConnectViewModel::nextcloudConfiguration(
    const NextcloudLoginFlow::Credential& credential, const std::optional<std::string>& userID,
    bool allowsUnencryptedHTTP) {
    WebDAVConnectionConfiguration configuration;
    // The user id names the folder and the login name signs in, and the two may differ: id "anna"
    // with login name "Anna1" gives a path ending in "files/anna/" and the username "Anna1". Only
    // a missing id falls back to the login name; an empty one makes nextcloudWebDAVURL() throw.
    configuration.serverURL = nextcloudWebDAVURL(credential.serverURL, userID.value_or(credential.loginName)).string();
    configuration.username = credential.loginName;
    configuration.password = credential.appPassword;
    configuration.allowsUnencryptedHTTP = allowsUnencryptedHTTP;
    return configuration;
}

// The common end of both ways, on the main thread. Without an account the error must be set,
// because isCode() rethrows it.
void WebDAVConnectViewModel::finishAttempt(const std::optional<CloudAccount>& account, const std::exception_ptr& error,
                                           const ConnectedHandler& onConnected) {
    setLoginPage(std::nullopt);
    if (account) {
        setConnecting(false);
        if (onConnected) onConnected(*account);
        return;
    }
    if (!isCode(error, CloudProviderErrorCode::authenticationCancelled)) fail(message(error));
    setConnecting(false);
}

void WebDAVConnectViewModel::connect(ConnectedHandler onConnected) {
    if (isConnecting_) return;
    setIfChanged(errorMessage_, std::optional<std::string>(), registrar, "errorMessage");
    const std::string address = storage::trimmedWhitespace(serverURL_);
    const std::string user = storage::trimmedWhitespace(username_);
    if (address.empty()) return fail("Enter the WebDAV server address.");
    if (user.empty()) return fail("Enter your username.");
    if (password_.empty()) return fail("Enter your password.");
    const std::string lower = storage::lowercasedASCII(address);
    if (lower.rfind("https://", 0) != 0) {
        if (lower.rfind("http://", 0) != 0) return fail("The server address must start with https://.");
        if (!allowsUnencryptedHTTP_) return fail(insecureHTTPText);
    }
    // Raised only after the checks, as an early return with the flag up would leave the form
    // locked.
    setConnecting(true);
    WebDAVConnectionConfiguration configuration{address, user, password_, allowsUnencryptedHTTP_};
    std::weak_ptr<WebDAVConnectViewModel> weak = weak_from_this();
    MainQueue* mainQueue = environment_.mainQueue;
    environment_.workers->submit([weak, mainQueue, connector = connector_, configuration = std::move(configuration),
                                  onConnected = std::move(onConnected)]() mutable {
        std::optional<CloudAccount> account;
        std::exception_ptr error;
        try {
            account = connector->connect(configuration);
        } catch (...) {
            error = std::current_exception();
        }
        mainQueue->post([weak, account, error, onConnected = std::move(onConnected)] {
            if (auto self = weak.lock()) self->finishAttempt(account, error, onConnected);
        });
    });
}

void WebDAVConnectViewModel::signInWithNextcloud(ConnectedHandler onConnected) {
    if (isConnecting_) return;
    setIfChanged(errorMessage_, std::optional<std::string>(), registrar, "errorMessage");
    const std::string address = storage::trimmedWhitespace(serverURL_);
    if (address.empty()) return fail("Enter the Nextcloud server address.");
    URL server;
    try {
        server = WebDAVConnectionConfiguration::normalizedServerURL(address, allowsUnencryptedHTTP_);
    } catch (const WebDAVURLError& error) {
        return fail(error.code() == WebDAVURLErrorCode::insecureScheme ? insecureHTTPText : invalidURLText);
    }
    if (!signIn_) return fail("Could not open the sign-in page.");
    setConnecting(true);
    std::weak_ptr<WebDAVConnectViewModel> weak = weak_from_this();
    // Taken once, so flipping the switch while the browser waits does not change this attempt.
    const bool allowsHTTP = allowsUnencryptedHTTP_;
    signIn_->signIn(server, allowsHTTP, [weak, allowsHTTP, onConnected = std::move(onConnected)](
                                            NextcloudSignInResult result) mutable {
        // This callback reads and changes the model directly, so it has to arrive on the main
        // thread.
        auto self = weak.lock();
        if (!self) return;
        self->setLoginPage(std::nullopt);
        if (!result.credential) return self->finishAttempt(std::nullopt, result.error, onConnected);
        // isConnecting_ stays up from the browser step through this second one. The worker gets
        // copies of the connector and the lookup because the form may close while it runs.
        MainQueue* mainQueue = self->environment_.mainQueue;
        self->environment_.workers->submit([weak, mainQueue, connector = self->connector_,
                                            userID = self->environment_.userID, credential = std::move(*result.credential),
                                            allowsHTTP, onConnected = std::move(onConnected)]() mutable {
            std::optional<CloudAccount> account;
            std::exception_ptr error;
            try {
                std::optional<std::string> id;
                try {
                    if (userID) id = userID(credential);
                } catch (const URLError&) {
                    // A URLError goes on to the outer catch and ends the attempt, while another
                    // std::exception only costs the user id. This clause has to stay ahead of the
                    // broader one, which could otherwise take the error.
                    throw;
                } catch (const std::exception&) {
                    id.reset();  // the login name names the folder then
                }
                auto configuration = nextcloudConfiguration(credential, id, allowsHTTP);
                account = connector->connect(configuration);
            } catch (...) {
                error = std::current_exception();
            }
            mainQueue->post([weak, account, error, onConnected = std::move(onConnected)] {
                if (auto self = weak.lock()) self->finishAttempt(account, error, onConnected);
            });
        });
    });
}

void WebDAVConnectViewModel::cancelSignIn() {
    // isConnecting_ and loginPage_ are left alone here; they are reset when the sign-in's callback
    // runs.
    if (signIn_) signIn_->cancel();
}

bool WebDAVConnectViewModel::reopenLoginPage() {
    // Uses the plain opener, not the wrapped one from make(), so loginPage_ keeps its value. The
    // result is also false when the stored text does not parse.
    if (!loginPage_) return false;
    auto page = URL::parse(*loginPage_);
    return page && environment_.openInBrowser && environment_.openInBrowser(*page);
}

// MARK: the sheet

ManualConnectForm makeManualConnectForm(const std::shared_ptr<CloudProvider>& provider,
                                        const ManualConnectEnvironment& environment) {
    ManualConnectForm form;
    if (!provider) return form;
    // WebDAV is asked first, so a provider with both interfaces gets the WebDAV form.
    if (auto webDAV = std::dynamic_pointer_cast<WebDAVConnecting>(provider)) {
        NextcloudLoginFlow flow{environment.transport ? environment.transport : WebDAVClient::makeSessionTransport(),
                                "Calvento"};
        WebDAVConnectViewModel::Environment formEnvironment;
        formEnvironment.mainQueue = environment.mainQueue;
        formEnvironment.workers = environment.workers;
        formEnvironment.openInBrowser = environment.openInBrowser;
        // Flow and environment are captured by value, so this function outlives the call; the
        // pointers inside must stay valid. make() below runs it at once, so a WebDAV provider
        // needs a non-null queue, worker pool, scheduler and clock, while the FTP form takes only
        // the first two.
        formEnvironment.makeSignIn = [flow, environment](BrowserOpener opener) -> std::shared_ptr<NextcloudSigningIn> {
            return NextcloudSignInCoordinator::make(
                flow, {*environment.mainQueue, *environment.workers, *environment.scheduler, *environment.clock,
                       std::move(opener)});
        };
        formEnvironment.userID = [flow](const NextcloudLoginFlow::Credential& credential) {
            return flow.userID(credential);
        };
        form.webDAV = WebDAVConnectViewModel::make(std::move(webDAV), std::move(formEnvironment));
        return form;
    }
    if (auto ftp = std::dynamic_pointer_cast<FTPConnecting>(provider)) {
        form.ftp = FTPConnectViewModel::make(std::move(ftp), {environment.mainQueue, environment.workers});
    }
    return form;
}

}  // namespace tessaly
