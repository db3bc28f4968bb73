#include "Tessaly/cloud/ftp/FTPCloudProvider.hpp"

namespace tessaly {

FTPCloudProvider::Environment FTPCloudProvider::standardEnvironment() {
    Environment environment;
    environment.client = FTPClient::standard();
    environment.now = [] { return Date::now(); };
    environment.makeScratchToken = [] { return FTPScratch::randomToken(); };
    return environment;
}

}  // namespace tessaly
