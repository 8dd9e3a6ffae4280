// The entry of the SSH tunnel module: the tunnel service over libssh, behind the program's
// TunnelService.
#include "engine_modules.hpp"
#include "tavolk/ssh/known_hosts.hpp"
#include "tavolk/ssh/tunnel_service.hpp"

namespace {

class SshTunnels final : public tavolk::app::TunnelService {
 public:
  explicit SshTunnels(const std::filesystem::path& known_hosts)
      : service_(tavolk::ssh::share_known_hosts(tavolk::ssh::known_hosts_files(known_hosts))) {}

  tavolk::Result<Opened> open(const tavolk::SshConfig& ssh, std::optional<std::string> secret,
                              const std::string& target_host, std::uint16_t target_port) override {
    return service_.open(ssh, std::move(secret), target_host, target_port);
  }
  tavolk::Result<void> trust_host_key(const tavolk::HostKey& key) override {
    return tavolk::ssh::trust_host_key_entry(service_, key);
  }

 private:
  tavolk::ssh::SshTunnelService service_;
};

}  // namespace

// The profile's known_hosts, and the user's when HOME is set.
extern "C" [[gnu::visibility("default")]] tavolk::app::TunnelService* tavolk_tunnel_service(
    const std::filesystem::path& known_hosts) {
  return new SshTunnels(known_hosts);
}
