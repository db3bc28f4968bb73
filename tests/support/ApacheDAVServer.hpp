/*
 * Builds what a throwaway Apache needs inside one temporary folder, starts it, and gives tests its
 * addresses and direct access to the files it serves. The constructor fixes the order: folders,
 * certificates and password file, then ports, then the configuration that names them all, then
 * ownership, and last the process. Afterwards put and read work on the DAV folder on disk without
 * going through HTTP, so a test can play another writer or see what the server stored.
 */
#pragma once

// Apache with mod_dav on loopback, configured by the test in a temporary folder:
//   /dav/       a DAV folder behind Basic authentication (alice / wonderland)
//   /plain/     a static folder without DAV
//   /moved/...  301 to /dav/..., /moved307/... 307 to /dav/..., /away/... 301 to another origin
//   /loop/...   302 to itself
//   PUT or MOVE onto /dav/locked.kdbx answers 423, PUT /dav/full.kdbx (or its upload's
//   scratch file) 507 (mod_rewrite)
// and the same /dav/ over TLS with a certificate of a CA made at start (untrusted unless the
// client is given caFile()).

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>
#include <memory>
#include <string>

#include "Tessaly/platform/Bytes.hpp"
#include "platform/TempFolder.hpp"
#include "support/ServerProcess.hpp"

namespace testsupport {

class ApacheDAVServer {
public:
    static constexpr const char* user = "alice";
    static constexpr const char* password = "wonderland";

    ApacheDAVServer() {
        namespace fs = std::filesystem;
        const fs::path root = folder_.path();
        fs::create_directories(root / "www/dav");
        fs::create_directories(root / "www/plain");
        fs::create_directories(root / "run");
        makeCertificates(root);
        // -c creates the file and -b takes the password from the command line, so nothing prompts.
        // The path must match AuthUserFile in writeConfig.
        if (runProgram({"/usr/bin/htpasswd", "-cb", (root / "htpasswd").string(), user, password}) != 0)
            throw std::runtime_error("htpasswd failed");
        // Both ports must be chosen before writeConfig, which writes them into the Listen lines
        // and the redirect to another origin.
        port_ = freeLoopbackPort();
        tlsPort_ = freeLoopbackPort();
        writeConfig(root);
        // Comes after the last file is written and before the start, so that everything under root
        // exists when it is handed over.
        giveToServerUser(root);
        // -DFOREGROUND keeps Apache from detaching, so process_ holds the server itself and not a
        // launcher that exits at once.
        process_ = std::make_unique<ServerProcess>(std::vector<std::string>{
            "/usr/sbin/apache2", "-f", (root / "httpd.conf").string(), "-DFOREGROUND"});
        // This is the PidFile path from writeConfig; the two must stay the same.
        process_->waitForFile(root / "run/httpd.pid");
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string davAddress() const { return origin() + "/dav/"; }
    std::string tlsDavAddress() const { return "https://127.0.0.1:" + std::to_string(tlsPort_) + "/dav/"; }
    int port() const { return port_; }
    std::filesystem::path davFolder() const { return folder_.path() / "www/dav"; }
    std::filesystem::path plainFolder() const { return folder_.path() / "www/plain"; }
    std::filesystem::path caFile() const { return folder_.path() / "ca.pem"; }

    // A file in the DAV folder, owned by the server's user, its times a minute in the past so
    // that Apache gives it a strong entity tag.
    std::filesystem::path put(const std::string& relative, std::string_view content) const {
        // relative must not begin with a slash, or the path operator would drop davFolder() and
        // name a file at the filesystem root.
        auto path = davFolder() / relative;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement. The content is therefore on
        // file before age() sets the times; a later flush would make them current again.
        std::ofstream(path, std::ios::binary) << content;
        age(path);
        giveToServerUser(davFolder());
        return path;
    }

    // Sets both the access and the modification time to the given number of seconds before now.
    static void age(const std::filesystem::path& path, long seconds = 60) {
        timeval past[2];
        ::gettimeofday(&past[0], nullptr);
        past[0].tv_sec -= seconds;
        past[1] = past[0];
        ::utimes(path.c_str(), past);
    }

    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::string read(const std::string& relative) const {
        std::ifstream in(davFolder() / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    // Makes a self-signed CA, then a server key with its signing request, then the server
    // certificate signed by that CA. The first failing step stops the chain. -nodes leaves the
    // keys unencrypted, so Apache can load them without asking for a passphrase.
    static void makeCertificates(const std::filesystem::path& root) {
        auto file = [&](const char* name) { return (root / name).string(); };
        std::ofstream(root / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
        const std::string curve = "ec_paramgen_curve:prime256v1";
        bool ok = runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout",
                              file("ca.key"), "-out", file("ca.pem"), "-days", "2", "-subj", "/CN=Calvento Test CA"}) == 0 &&
                  runProgram({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout",
                              file("server.key"), "-out", file("server.csr"), "-subj", "/CN=127.0.0.1"}) == 0 &&
                  runProgram({"/usr/bin/openssl", "x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"),
                              "-CAkey", file("ca.key"), "-CAcreateserial", "-out", file("server.pem"), "-days", "2",
                              "-extfile", file("san.ext")}) == 0;
        if (!ok) throw std::runtime_error("openssl could not make the test certificates");
    }

    void writeConfig(const std::filesystem::path& root) const {
        const std::string r = root.string();
        const std::string modules = "/usr/lib/apache2/modules/";
        // Closed when this method returns, so the text is complete before the constructor starts
        // Apache.
        std::ofstream conf(root / "httpd.conf");
        for (const char* module : {"mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic", "authz_user", "dav",
                                   "dav_fs", "rewrite", "ssl", "socache_shmcb", "headers"}) {
            // One name serves for both parts: "dav_fs" gives dav_fs_module and mod_dav_fs.so.
            conf << "LoadModule " << module << "_module " << modules << "mod_" << module << ".so\n";
        }
        // MaxRequestWorkers is ServerLimit times ThreadsPerChild, 2 * 16 = 32, so change them
        // together. A status outside the 3xx range in an R flag ends the request with that status:
        // a PUT of /dav/.full.kdbx.calvento-scratch-1 matches the optional dot and suffix and gets
        // 507. The /away/ rule reaches the same port under the name localhost, which makes it
        // another origin than 127.0.0.1.
        conf << "ServerRoot " << r << "\n"
             << "ServerName 127.0.0.1\n"
             << "Listen 127.0.0.1:" << port_ << "\n"
             << "Listen 127.0.0.1:" << tlsPort_ << "\n"
             << "PidFile " << r << "/run/httpd.pid\n"
             << "DefaultRuntimeDir " << r << "/run\n"
             << "ErrorLog " << r << "/error.log\n"
             << "LogLevel warn\n"
             << "StartServers 1\nServerLimit 2\nThreadsPerChild 16\nMaxRequestWorkers 32\n"
             << "MinSpareThreads 1\nMaxSpareThreads 32\n"
             << "DocumentRoot " << r << "/www\n"
             << "DavLockDB " << r << "/run/davlock\n"
             << "<Directory " << r << "/www>\n  Require all granted\n  AllowOverride None\n</Directory>\n"
             << "<Directory " << r << "/www/dav>\n  Dav On\n  AuthType Basic\n  AuthName dav\n"
             << "  AuthUserFile " << r << "/htpasswd\n  Require valid-user\n</Directory>\n"
             << "RewriteEngine On\n"
             << "RewriteCond %{REQUEST_METHOD} =PUT\nRewriteRule ^/dav/locked\\.kdbx$ - [R=423,L]\n"
             << "RewriteCond %{REQUEST_METHOD} =MOVE\nRewriteCond %{HTTP:Destination} /dav/locked\\.kdbx$\n"
             << "RewriteRule ^/dav/ - [R=423,L]\n"
             << "RewriteCond %{REQUEST_METHOD} =PUT\nRewriteRule ^/dav/\\.?full\\.kdbx(\\.calvento-scratch-.*)?$ - [R=507,L]\n"
             << "RewriteRule ^/moved/(.*)$ /dav/$1 [R=301,L]\n"
             << "RewriteRule ^/moved307/(.*)$ /dav/$1 [R=307,L]\n"
             << "RewriteRule ^/away/(.*)$ http://localhost:" << port_ << "/dav/$1 [R=301,L]\n"
             << "RewriteRule ^/loop/(.*)$ /loop/$1 [R=302,L]\n"
             << "<VirtualHost 127.0.0.1:" << tlsPort_ << ">\n  SSLEngine on\n"
             << "  SSLCertificateFile " << r << "/server.pem\n  SSLCertificateKeyFile " << r << "/server.key\n"
             << "</VirtualHost>\n";
    }

    // Declared before process_, so it is destroyed after it: the process object goes first, while
    // the folder it runs from is still held.
    TempFolder folder_;
    int port_ = 0;
    int tlsPort_ = 0;
    // A pointer because the process can start only once the constructor body has written its
    // configuration.
    std::unique_ptr<ServerProcess> process_;
};

}  // namespace testsupport
