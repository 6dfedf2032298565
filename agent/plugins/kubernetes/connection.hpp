// The connection to the cluster's API server: its base address, the bearer
// token and an HTTPS client that trusts the cluster's certificate authority.
// Made once at start, either from the service account of the pod the program
// runs in or from a kubeconfig file (JSON). Address and trust are fixed for
// the program's life; a service account token is read again as the kubelet
// rotates it (TokenSource).
//
// Guarantees: TLS 1.2 or newer, the peer is always verified (a kubeconfig's
// "insecure-skip-tls-verify" is read and ignored), and the in-cluster client
// trusts exactly the certificates of the service account's CA file. The
// token is never written to any log.
//
// A K8sConnection is immutable after set-up; its HTTP client and its token
// source are safe for concurrent use, so listing and every follower share
// them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/http.hpp"
#include "agent/shared/pluginsdk/plugin_config.hpp"

namespace vembrio::plugins::kubernetes {

// Per request of the API client; followed streams set no limit of their own.
inline constexpr std::chrono::seconds kRequestTimeout{30};

struct ServiceAccountPaths {
  std::string token = "/var/run/secrets/kubernetes.io/serviceaccount/token";
  std::string ca = "/var/run/secrets/kubernetes.io/serviceaccount/ca.crt";
};

// Reads an environment variable ("" when unset); tests pass their own.
using Getenv = std::function<std::string(std::string_view name)>;
Getenv ProcessEnv();

// The bearer token. A kubeconfig's is fixed. A service account's lives in a
// file that the kubelet replaces before the token expires, so the file is
// read again whenever it changed (looked at on every request), at least
// every kTokenMaxAge, and at once when the API server refused the token. A
// file that cannot be read keeps the token in hand.
class TokenSource {
 public:
  static constexpr std::chrono::seconds kTokenMaxAge{60};

  explicit TokenSource(std::string fixed);
  // `first` is the file's content as read at set-up (trimmed).
  TokenSource(std::string path, std::string first);

  // The token to send now; "" means no Authorization header.
  std::string Get();
  // Reads the file again after a refusal; true when that gave another token.
  bool Refresh();
  // The same after a refusal of `refused`: true when the token to send now
  // differs from it, also when another request already read the new one.
  bool Refresh(std::string_view refused);

 private:
  struct Stamp {
    ino_t ino = 0;
    int64_t mtime_ns = 0;
    int64_t size = -1;
    bool operator==(const Stamp&) const = default;
  };
  static Stamp StampOf(const std::string& path);
  bool readLocked(const Stamp& stamp);

  const std::string path_;  // empty: fixed
  std::mutex mu_;
  std::string token_;
  Stamp stamp_;
  std::chrono::steady_clock::time_point read_at_;
};

struct K8sConnection {
  std::string apiServer;  // scheme, host and port, no trailing path
  std::shared_ptr<TokenSource> token;
  std::shared_ptr<platform::HttpClient> httpClient;
};

// Records of the kubeconfig file; only server, certificate authority, token
// and the context's cluster and user have an effect.
struct KubeClusterData {
  std::string Server;                    // "server"
  std::string CertificateAuthority;      // "certificate-authority"
  std::string CertificateAuthorityData;  // "certificate-authority-data" (Base64 PEM)
  bool InsecureSkipTLSVerify = false;    // "insecure-skip-tls-verify" (no effect)
};
struct KubeCluster {
  std::string Name;
  KubeClusterData Cluster;
};
struct KubeUserData {
  std::string Token;                  // "token"
  std::string ClientCertificate;      // no effect
  std::string ClientCertificateData;  // no effect
  std::string ClientKey;              // no effect
  std::string ClientKeyData;          // no effect
};
struct KubeUser {
  std::string Name;
  KubeUserData User;
};
struct KubeContextData {
  std::string Cluster;
  std::string User;
  std::string Namespace;  // no effect
};
struct KubeContext {
  std::string Name;
  KubeContextData Context;
};
struct KubeConfig {
  std::vector<KubeCluster> Clusters;
  std::vector<KubeUser> Users;
  std::vector<KubeContext> Contexts;
  std::string CurrentContext;  // "current-context"
};

platform::Result<KubeConfig> DecodeKubeConfig(std::string_view json);

// The option when not empty; else the "kubeconfig" key when it is non-empty
// text; else KUBECONFIG (one path); else $HOME/.kube/config; else "".
std::string resolveKubeconfig(std::string_view option, const pluginsdk::PluginConfig& config,
                              const Getenv& env);

// The service account when its token file exists, else the kubeconfig.
platform::Result<K8sConnection> setupK8sConnection(const std::string& kubeconfig_path,
                                                   const ServiceAccountPaths& sa, const Getenv& env);
platform::Result<K8sConnection> setupInCluster(const std::string& token_path, const std::string& ca_path,
                                               const Getenv& env);
platform::Result<K8sConnection> setupFromKubeconfig(const std::string& path);

}  // namespace vembrio::plugins::kubernetes
