// A loopback HTTPS build repository for the upgrade tests (upgrade_https_server.py), with a CA
// and a server certificate for the repository host made fresh at start. The server ends when
// this object goes away, or by itself after a while if the test process dies.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace quelby {

class UpgradeHttpsServer {
 public:
  // Starts the server with `root` as its working directory; throws when it does not come up.
  UpgradeHttpsServer(const std::string& root, std::string_view domain);
  ~UpgradeHttpsServer();
  UpgradeHttpsServer(const UpgradeHttpsServer&) = delete;
  UpgradeHttpsServer& operator=(const UpgradeHttpsServer&) = delete;

  int port() const { return port_; }
  // The test CA, to trust instead of the system store.
  std::string caFile() const { return root_ + "/ca.pem"; }
  // Makes `content` available as /ok/NAME, /gzip/NAME, /slow/NAME, ...
  void serve(const std::string& name, const std::string& content) const;
  // Request lines received so far ("GET /ok/a accept-encoding=...").
  std::vector<std::string> requests() const;

 private:
  void stop();

  std::string root_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
};

}  // namespace quelby
