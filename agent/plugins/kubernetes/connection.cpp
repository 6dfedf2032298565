/*
 * Works out how to reach the cluster's API server and with which credentials, and keeps the bearer
 * token current afterwards. setupK8sConnection chooses between the service account files and a
 * JSON kubeconfig; either way the files are read, the trusted certificates settled, and a client
 * and a TokenSource put into one K8sConnection. From then on only the TokenSource changes: its
 * mutex guards the token, the file's stamp and the time of the last read, and an empty path marks
 * a token that stays fixed. Set-up stops at the first error, wrapped with the step that failed.
 */
#include "agent/plugins/kubernetes/connection.hpp"
#include "agent/plugins/kubernetes/json_fields.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/net.hpp"

namespace vembrio::plugins::kubernetes {

using platform::Fail;
using platform::Result;

// Returns a view into the caller's text, which must outlive it. Text of blanks alone gives an
// empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// An absent or null key leaves `out` as it was, so the struct's default stands. An error also
// leaves it alone and names the key.
Result<void> Text(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* v = platform::FindField(o, key);
  if (v == nullptr || v->is_null()) return {};
  auto s = platform::GetString(*v);
  if (!s) return Fail(platform::Wrapf(s.error(), "field {:?}", key));
  out = std::move(*s);
  return {};
}

// On success the pointer is never null, so callers dereference it without a check. It points into
// `o`, which must stay alive and unchanged while it is used.
Result<const boost::json::object*> Object(const boost::json::object& o, std::string_view key) {
  // Static, so that the pointer handed out for a missing key stays valid after the return.
  static const boost::json::object kEmpty;
  const auto* v = platform::FindField(o, key);
  if (v == nullptr || v->is_null()) return &kEmpty;
  if (!v->is_object()) return Fail(platform::Errorf("field {:?}: expected an object", key));
  return &v->as_object();
}

namespace {

// Reads until the end instead of asking for the size first. An empty file gives an empty string,
// not an error, so callers decide what that means.
Result<std::string> ReadFile(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(platform::Errorf("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data did; nothing is lost by reading again.
      if (errno == EINTR) continue;
      return Fail(platform::Errorf("read {}: {}", path, std::strerror(errno)));
    }
    if (n == 0) break;
    // A read may fill only part of the buffer, so just the first n bytes count.
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Any failure of stat counts as absent, including a directory that may not be searched.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// A kubeconfig flag: absent and null keys leave it as it is.
Result<void> Flag(const boost::json::object& o, std::string_view key, bool& out) {
  const auto* v = platform::FindField(o, key);
  if (v == nullptr || v->is_null()) return {};
  auto b = platform::GetBool(*v);
  if (!b) return Fail(platform::Wrapf(b.error(), "field {:?}", key));
  out = *b;
  return {};
}

// Calls `fn` for each object of the list under `key`.
template <class Fn>
Result<void> EachObject(const boost::json::object& o, std::string_view key, Fn&& fn) {
  const auto* v = platform::FindField(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return Fail(platform::Errorf("field {:?}: expected a list", key));
  for (const auto& item : v->as_array()) {
    if (!item.is_object()) return Fail(platform::Errorf("field {:?}: expected a list of objects", key));
    // The first error ends the walk, but `fn` has by then already handled the items before it.
    if (auto r = fn(item.as_object()); !r) return r;
  }
  return {};
}

// Verification is switched on here and takes no parameter, so no kubeconfig setting can turn it
// off. An empty `ca_pem` means the system's roots.
platform::HttpClientOptions ClientOptions(std::string ca_pem) {
  platform::HttpClientOptions o;
  o.timeout = kRequestTimeout;
  o.tls_verify = true;
  o.ca_pem = std::move(ca_pem);
  return o;
}

}  // namespace

// Leaves path_ empty, which makes Get return this token unchanged and both forms of Refresh answer
// false.
TokenSource::TokenSource(std::string fixed) : token_(std::move(fixed)) {}

// StampOf is given path_ and not the parameter, which has been moved from by then. This relies on
// path_ being declared before stamp_.
TokenSource::TokenSource(std::string path, std::string first)
    : path_(std::move(path)), token_(std::move(first)), stamp_(StampOf(path_)),
      read_at_(std::chrono::steady_clock::now()) {}

// Inode, modification time and size together tell one version of the file from another. A file
// that cannot be examined gives the default stamp, whose size of -1 no real file has, so its
// disappearance counts as a change.
TokenSource::Stamp TokenSource::StampOf(const std::string& path) {
  struct stat st{};
  // stat follows the link the kubelet swaps to publish a new token.
  if (::stat(path.c_str(), &st) != 0) return {};
  // Seconds and nanoseconds are joined in one number: 5 s and 7 ns become 5000000007.
  return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, int64_t{st.st_size}};
}

// The caller must hold mu_. True means that token_ was replaced; a failed read, an empty file and
// an unchanged token all give false and keep the old one.
bool TokenSource::readLocked(const Stamp& stamp) {
  // Set before the read, so a failed attempt restarts the kTokenMaxAge period too.
  read_at_ = std::chrono::steady_clock::now();
  auto text = ReadFile(path_);
  if (!text) return false;
  std::string token(TrimSpace(*text));
  // The stamp was taken before the read. If the file is swapped in between, the older stamp is
  // stored and the next Get reads again. After a failed read the old stamp stays, so a change that
  // could not be read is tried again on the next call.
  stamp_ = stamp;
  if (token.empty() || token == token_) return false;
  token_ = std::move(token);
  return true;
}

// Looks at the file's stamp on each call but reads the content only when needed. The copy returned
// is made under the lock, so a later refresh cannot alter it.
std::string TokenSource::Get() {
  std::lock_guard lock(mu_);
  if (!path_.empty()) {
    const Stamp now = StampOf(path_);
    // With an equal stamp, a token read 59 s ago is kept and one read 60 s ago is read again. The
    // steady clock keeps changes of the wall clock out of this. The result does not matter here,
    // since token_ is right to send in either case.
    if (!(now == stamp_) || std::chrono::steady_clock::now() - read_at_ >= kTokenMaxAge) (void)readLocked(now);
  }
  return token_;
}

// Reads without comparing stamps, because a refusal is reason enough to look.
bool TokenSource::Refresh() {
  std::lock_guard lock(mu_);
  if (path_.empty()) return false;
  return readLocked(StampOf(path_));
}

bool TokenSource::Refresh(std::string_view refused) {
  std::lock_guard lock(mu_);
  if (path_.empty()) return false;
  readLocked(StampOf(path_));
  // Compares tokens instead of using readLocked's result. Say two requests are refused with A: the
  // first reads B, and the second then finds B unchanged, so readLocked gives false, yet B differs
  // from A and a retry is worthwhile.
  return token_ != refused;
}

Getenv ProcessEnv() {
  return [](std::string_view name) {
    // getenv needs a terminating zero, which a string_view does not promise, hence the temporary
    // string.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
}

// Checks only the kinds of the fields, not that they are present: {} decodes to an empty
// KubeConfig. Missing or unmatched names come to light in setupFromKubeconfig.
Result<KubeConfig> DecodeKubeConfig(std::string_view json) {
  auto doc = platform::ParseJson(json);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("expected a JSON object");
  const auto& root = doc->as_object();
  KubeConfig kc;
  if (auto r = Text(root, "current-context", kc.CurrentContext); !r) return Fail(r.error());
  auto clusters = EachObject(root, "clusters", [&](const boost::json::object& o) -> Result<void> {
    KubeCluster c;
    if (auto r = Text(o, "name", c.Name); !r) return r;
    auto data = Object(o, "cluster");
    if (!data) return Fail(data.error());
    const auto& d = **data;
    // The braces run all the reads, left to right, before the loop starts. When several fields are
    // wrong, the first one listed is reported.
    for (auto r : {Text(d, "server", c.Cluster.Server), Text(d, "certificate-authority", c.Cluster.CertificateAuthority),
                   Text(d, "certificate-authority-data", c.Cluster.CertificateAuthorityData),
                   Flag(d, "insecure-skip-tls-verify", c.Cluster.InsecureSkipTLSVerify)}) {
      if (!r) return r;
    }
    kc.Clusters.push_back(std::move(c));
    return {};
  });
  if (!clusters) return Fail(clusters.error());
  auto users = EachObject(root, "users", [&](const boost::json::object& o) -> Result<void> {
    KubeUser u;
    if (auto r = Text(o, "name", u.Name); !r) return r;
    auto data = Object(o, "user");
    if (!data) return Fail(data.error());
    const auto& d = **data;
    // The client certificate and key fields are read and checked like the others, so one of the
    // wrong kind fails the decoding even though it has no later effect.
    for (auto r : {Text(d, "token", u.User.Token), Text(d, "client-certificate", u.User.ClientCertificate),
                   Text(d, "client-certificate-data", u.User.ClientCertificateData),
                   Text(d, "client-key", u.User.ClientKey), Text(d, "client-key-data", u.User.ClientKeyData)}) {
      if (!r) return r;
    }
    kc.Users.push_back(std::move(u));
    return {};
  });
  if (!users) return Fail(users.error());
  // A context refers to its cluster and user by name; nothing here checks that those names exist.
  auto contexts = EachObject(root, "contexts", [&](const boost::json::object& o) -> Result<void> {
    KubeContext c;
    if (auto r = Text(o, "name", c.Name); !r) return r;
    auto data = Object(o, "context");
    if (!data) return Fail(data.error());
    const auto& d = **data;
    for (auto r : {Text(d, "cluster", c.Context.Cluster), Text(d, "user", c.Context.User),
                   Text(d, "namespace", c.Context.Namespace)}) {
      if (!r) return r;
    }
    kc.Contexts.push_back(std::move(c));
    return {};
  });
  if (!contexts) return Fail(contexts.error());
  return kc;
}

// Only picks a path and does not check that the file exists. With no option, key or KUBECONFIG and
// HOME=/root, the result is /root/.kube/config.
std::string resolveKubeconfig(std::string_view option, const pluginsdk::PluginConfig& config, const Getenv& env) {
  if (!option.empty()) return std::string(option);
  if (const auto* v = config.Plugin.if_contains("kubeconfig"); v != nullptr && v->is_string()) {
    if (!v->as_string().empty()) return std::string(v->as_string());
  }
  if (std::string k = env("KUBECONFIG"); !k.empty()) return k;
  if (std::string home = env("HOME"); !home.empty()) return home + "/.kube/config";
  return {};
}

Result<K8sConnection> setupK8sConnection(const std::string& kubeconfig_path, const ServiceAccountPaths& sa,
                                         const Getenv& env) {
  // The token file alone decides. Once it exists, an error from the in-cluster set-up is returned
  // and the kubeconfig is not tried as a second choice.
  if (Exists(sa.token)) return setupInCluster(sa.token, sa.ca, env);
  if (!kubeconfig_path.empty()) return setupFromKubeconfig(kubeconfig_path);
  return Fail("no kubeconfig found and not running in-cluster");
}

Result<K8sConnection> setupInCluster(const std::string& token_path, const std::string& ca_path, const Getenv& env) {
  auto token = ReadFile(token_path);
  if (!token) return Fail(platform::Wrap("failed to read service account token", token.error()));
  auto ca = ReadFile(ca_path);
  if (!ca) return Fail(platform::Wrap("failed to read CA certificate", ca.error()));
  // Exactly the CA file's certificates are trusted. An empty list would make
  // the client fall back to the system's roots, so a file without any
  // certificate is handed over as it is: it yields no root, and every
  // request then fails verification instead of trusting someone else.
  std::string ca_pem = std::move(*ca);
  if (ca_pem.empty()) ca_pem = "\n";
  const std::string host = env("KUBERNETES_SERVICE_HOST");
  const std::string port = env("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) return Fail("KUBERNETES_SERVICE_HOST/PORT not set");
  K8sConnection c;
  // An IPv6 service address needs brackets to be a host in a URL.
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  c.apiServer = v6 ? fmt::format("https://[{}]:{}", host, port) : fmt::format("https://{}:{}", host, port);
  // Trimmed in the same way as in readLocked. Otherwise a trailing newline would make the first
  // repeated read look like a new token.
  c.token = std::make_shared<TokenSource>(token_path, std::string(TrimSpace(*token)));
  c.httpClient = std::make_shared<platform::HttpClient>(ClientOptions(std::move(ca_pem)));
  return c;
}

// Follows names through the file: current-context selects a context, and that context names the
// cluster and the user.
Result<K8sConnection> setupFromKubeconfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(platform::Wrap("failed to read kubeconfig", text.error()));
  auto kc = DecodeKubeConfig(*text);
  if (!kc) {
    return Fail(platform::Wrap("failed to parse kubeconfig (ensure it is valid JSON or use in-cluster config)",
                               kc.error()));
  }
  // This pointer and `cluster` point into the vectors of `kc`, which must not be changed while
  // they are in use.
  const KubeContextData* ctx = nullptr;
  // With duplicate names the first entry wins, here and in the two searches below.
  for (const auto& c : kc->Contexts) {
    if (c.Name == kc->CurrentContext) {
      ctx = &c.Context;
      break;
    }
  }
  // A context that names no cluster is reported in the same way as one that does not exist.
  if (ctx == nullptr || ctx->Cluster.empty()) {
    return Fail(platform::Errorf("current context {:?} not found in kubeconfig", kc->CurrentContext));
  }
  const KubeClusterData* cluster = nullptr;
  for (const auto& c : kc->Clusters) {
    if (c.Name == ctx->Cluster) {
      cluster = &c.Cluster;
      break;
    }
  }
  if (cluster == nullptr || cluster->Server.empty()) {
    return Fail(platform::Errorf("cluster {:?} not found in kubeconfig", ctx->Cluster));
  }
  // An unknown user, or one without a token, is not an error: the token stays empty and requests
  // carry no Authorization header.
  std::string token;
  for (const auto& u : kc->Users) {
    if (u.Name == ctx->User) {
      token = u.User.Token;
      break;
    }
  }

  // The cluster's own authority when it names one, else the system's roots.
  std::string ca_pem;
  // Inline data takes precedence; the file is not even opened when both are given.
  if (!cluster->CertificateAuthorityData.empty()) {
    auto pem = platform::Base64Decode(TrimSpace(cluster->CertificateAuthorityData));
    if (!pem) return Fail(platform::Wrap("failed to decode certificate-authority-data", pem.error()));
    ca_pem.assign(pem->begin(), pem->end());
    if (ca_pem.empty()) ca_pem = "\n";  // set but empty: trust nothing rather than the system
  } else if (!cluster->CertificateAuthority.empty()) {
    auto pem = ReadFile(cluster->CertificateAuthority);
    if (!pem) return Fail(platform::Wrap("failed to read certificate-authority", pem.error()));
    ca_pem = std::move(*pem);
    if (ca_pem.empty()) ca_pem = "\n";
  }

  K8sConnection c;
  c.apiServer = cluster->Server;
  // The constructor with one argument makes the token fixed, so a refusal cannot lead to a new
  // one.
  c.token = std::make_shared<TokenSource>(std::move(token));
  c.httpClient = std::make_shared<platform::HttpClient>(ClientOptions(std::move(ca_pem)));
  return c;
}

}  // namespace vembrio::plugins::kubernetes
