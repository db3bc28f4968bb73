#pragma once

// The two connect forms and the sheet that chooses between them. The forms check what was
// typed, let the provider prove it against the server and store it, and hand the new
// account back. A provider's work runs on a worker; its answer reaches the form only while
// the form's model still exists (a closed form's attempt ends quietly: the provider has
// stored the account anyway). Main thread; Qt-free.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tessaly/cloud/ftp/FTPCloudProvider.hpp"
#include "Tessaly/cloud/webdav/NextcloudSignInCoordinator.hpp"
#include "Tessaly/cloud/webdav/WebDAVCloudProvider.hpp"
#include "Tessaly/platform/Observation.hpp"
#include "Tessaly/platform/SecureString.hpp"
#include "Tessaly/platform/runloop/MainQueue.hpp"

namespace tessaly {

struct ConnectFormEnvironment {
    MainQueue* mainQueue = nullptr;
    WorkerPool* workers = nullptr;
};

using ConnectedHandler = std::function<void(const CloudAccount&)>;

class FTPConnectViewModel : public std::enable_shared_from_this<FTPConnectViewModel> {
public:
    static std::shared_ptr<FTPConnectViewModel> make(std::shared_ptr<FTPConnecting> connector,
                                                     ConnectFormEnvironment environment);

    // Properties: "serverURL", "username", "password", "allowsUnencryptedFTP", "isConnecting",
    // "errorMessage".
    ObservationRegistrar registrar;

    const std::string& serverURL() const { return serverURL_; }
    void setServerURL(std::string text) { setIfChanged(serverURL_, std::move(text), registrar, "serverURL"); }
    const std::string& username() const { return username_; }
    void setUsername(std::string text) { setIfChanged(username_, std::move(text), registrar, "username"); }
    const SecureString& password() const { return password_; }
    void setPassword(SecureString text) { setIfChanged(password_, std::move(text), registrar, "password"); }
    bool allowsUnencryptedFTP() const { return allowsUnencryptedFTP_; }
    void setAllowsUnencryptedFTP(bool flag) {
        setIfChanged(allowsUnencryptedFTP_, flag, registrar, "allowsUnencryptedFTP");
    }
    bool isConnecting() const { return isConnecting_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    const std::shared_ptr<FTPConnecting>& connector() const { return connector_; }

    // Checks the fields, then connects; onConnected runs with the stored account. A press
    // while an attempt runs does nothing.
    void connect(ConnectedHandler onConnected);
    static std::string message(const std::exception_ptr& error);

private:
    FTPConnectViewModel(std::shared_ptr<FTPConnecting> connector, ConnectFormEnvironment environment);
    void fail(std::string text) { setIfChanged(errorMessage_, std::optional<std::string>(std::move(text)), registrar, "errorMessage"); }

    std::shared_ptr<FTPConnecting> connector_;
    ConnectFormEnvironment environment_;
    std::string serverURL_;
    std::string username_;
    SecureString password_;
    bool allowsUnencryptedFTP_ = false;
    bool isConnecting_ = false;
    std::optional<std::string> errorMessage_;
};

class WebDAVConnectViewModel : public std::enable_shared_from_this<WebDAVConnectViewModel> {
public:
    struct Environment {
        MainQueue* mainQueue = nullptr;
        WorkerPool* workers = nullptr;
        // Makes the browser sign-in over the given page opener (the model wraps the opener
        // to learn the login page).
        std::function<std::shared_ptr<NextcloudSigningIn>(BrowserOpener)> makeSignIn;
        BrowserOpener openInBrowser = openInDesktopBrowser;
        // The Nextcloud user id behind a granted login; runs on a worker. None: the login
        // name names the files folder.
        std::function<std::optional<std::string>(const NextcloudLoginFlow::Credential&)> userID;
    };

    static std::shared_ptr<WebDAVConnectViewModel> make(std::shared_ptr<WebDAVConnecting> connector,
                                                        Environment environment);
    // A form that goes while the browser sign-in waits ends that sign-in.
    ~WebDAVConnectViewModel();

    // Properties: "serverURL", "username", "password", "allowsUnencryptedHTTP", "isConnecting",
    // "errorMessage", "loginPage".
    ObservationRegistrar registrar;

    const std::string& serverURL() const { return serverURL_; }
    void setServerURL(std::string text) { setIfChanged(serverURL_, std::move(text), registrar, "serverURL"); }
    const std::string& username() const { return username_; }
    void setUsername(std::string text) { setIfChanged(username_, std::move(text), registrar, "username"); }
    const SecureString& password() const { return password_; }
    void setPassword(SecureString text) { setIfChanged(password_, std::move(text), registrar, "password"); }
    bool allowsUnencryptedHTTP() const { return allowsUnencryptedHTTP_; }
    void setAllowsUnencryptedHTTP(bool flag) {
        setIfChanged(allowsUnencryptedHTTP_, flag, registrar, "allowsUnencryptedHTTP");
    }
    bool isConnecting() const { return isConnecting_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    // The login page the browser was sent to while a Nextcloud sign-in waits for the user.
    const std::optional<std::string>& loginPage() const { return loginPage_; }
    const std::shared_ptr<WebDAVConnecting>& connector() const { return connector_; }
    const std::shared_ptr<NextcloudSigningIn>& nextcloudSignIn() const { return signIn_; }

    bool canSignInWithNextcloud() const;
    std::string advancedFooter() const;

    // The manual road.
    void connect(ConnectedHandler onConnected);
    // The Nextcloud road: browser sign-in, the user id, then the same connect.
    void signInWithNextcloud(ConnectedHandler onConnected);
    // Cancel: ends a waiting browser sign-in (no message); a running connect goes on.
    void cancelSignIn();
    // "Open Browser Again"; false when no browser could be started.
    bool reopenLoginPage();

    static std::string message(const std::exception_ptr& error);
    // The files folder of a Nextcloud user: the server's path, "remote.php/dav/files/", the
    // user as one path segment, "/". Throws CloudProviderError for "." and "..".
    static URL nextcloudWebDAVURL(const URL& serverURL, std::string_view user);
    static WebDAVConnectionConfiguration nextcloudConfiguration(const NextcloudLoginFlow::Credential& credential,
                                                                const std::optional<std::string>& userID,
                                                                bool allowsUnencryptedHTTP);

private:
    explicit WebDAVConnectViewModel(std::shared_ptr<WebDAVConnecting> connector, Environment environment);
    void fail(std::string text) { setIfChanged(errorMessage_, std::optional<std::string>(std::move(text)), registrar, "errorMessage"); }
    void setConnecting(bool flag) { setIfChanged(isConnecting_, flag, registrar, "isConnecting"); }
    void setLoginPage(std::optional<std::string> page) { setIfChanged(loginPage_, std::move(page), registrar, "loginPage"); }
    void finishAttempt(const std::optional<CloudAccount>& account, const std::exception_ptr& error,
                       const ConnectedHandler& onConnected);

    std::shared_ptr<WebDAVConnecting> connector_;
    Environment environment_;
    std::shared_ptr<NextcloudSigningIn> signIn_;
    std::string serverURL_;
    std::string username_;
    SecureString password_;
    bool allowsUnencryptedHTTP_ = false;
    bool isConnecting_ = false;
    std::optional<std::string> errorMessage_;
    std::optional<std::string> loginPage_;
};

// What the manual connect sheet shows for a provider: the WebDAV form when the provider
// connects WebDAV accounts, else the FTP form, else nothing. Fresh models every time.
struct ManualConnectForm {
    std::shared_ptr<WebDAVConnectViewModel> webDAV;
    std::shared_ptr<FTPConnectViewModel> ftp;
    bool isEmpty() const { return !webDAV && !ftp; }
};

struct ManualConnectEnvironment {
    MainQueue* mainQueue = nullptr;
    WorkerPool* workers = nullptr;
    Scheduler* scheduler = nullptr;
    const Clock* clock = nullptr;
    BrowserOpener openInBrowser = openInDesktopBrowser;
    // The HTTP transport of the Nextcloud sign-in; none: the WebDAV client's shared one.
    WebDAVClient::Transport transport;
};

ManualConnectForm makeManualConnectForm(const std::shared_ptr<CloudProvider>& provider,
                                        const ManualConnectEnvironment& environment);

}  // namespace tessaly
