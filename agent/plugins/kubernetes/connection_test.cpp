/*
 * Checks how a kubeconfig path is chosen and how a connection is built from service account files
 * or from a kubeconfig. Two of the tests are tables: a row holds the inputs and the expected
 * result, and its name goes into the failure messages. Files are written to a temporary directory
 * and environment lookups are answered from a map, so no row needs a cluster. Successful set-ups
 * are judged by the server address, the token and the options of the HTTP client, failing ones by
 * the start of their message.
 */
#include "agent/plugins/kubernetes/connection.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agent/shared/platform/json.hpp"
#include "agent/shared/pluginsdk/testing/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace vembrio::plugins::kubernetes {
namespace {

using testsupport::TempDir;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the code under test can read it right away.
void Write(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

// The returned function owns the map, so it may outlive the caller's arguments. A name that is not
// in the map gives an empty string, the same answer as a variable set to nothing.
Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

pluginsdk::PluginConfig Config(std::string_view yaml) { return pluginsdk::testing::ConfigFromYaml(yaml); }

TEST(Kubeconfig, PathResolution) {
  struct Case {
    const char* name;
    const char* option;
    const char* yaml;
    std::map<std::string, std::string> env;
    const char* want;
  };
  // The rows go down the order of precedence, and the early ones also fill lower-ranked sources to
  // show that these lose: with /o.json, /k.json and /e all given, /o.json is expected. "/a:/b"
  // must come back whole, not split at the colon.
  const Case cases[] = {
      {"the option first", "/o.json", "plugin: {kubeconfig: /k.json}\n", {{"KUBECONFIG", "/e"}}, "/o.json"},
      {"then the key", "", "plugin: {kubeconfig: /k.json}\n", {{"KUBECONFIG", "/e"}}, "/k.json"},
      {"an empty key is skipped", "", "plugin: {kubeconfig: ''}\n", {{"KUBECONFIG", "/e"}}, "/e"},
      {"a key of another kind is skipped", "", "plugin: {kubeconfig: [a]}\n", {{"HOME", "/h"}}, "/h/.kube/config"},
      {"KUBECONFIG is one path", "", "name: x\n", {{"KUBECONFIG", "/a:/b"}, {"HOME", "/h"}}, "/a:/b"},
      {"the home default", "", "name: x\n", {{"HOME", "/h"}}, "/h/.kube/config"},
      {"nothing known", "", "name: x\n", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveKubeconfig(c.option, Config(c.yaml), Env(c.env)), c.want) << c.name;
  }
}

TEST(Kubeconfig, Setup) {
  const TempDir temp;
  const std::string& dir = temp.Path();
  const std::string ca_pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The blanks and the line end are deliberate: the in-cluster rows expect exactly "secret-token",
  // so the set-up has to trim what it reads.
  Write(dir + "/token", "  secret-token\n");
  Write(dir + "/ca.crt", ca_pem);
  Write(dir + "/ca-file.pem", ca_pem);
  const std::string b64 = platform::Base64Encode(std::string_view(ca_pem));
  auto kubeconfig = [&](const std::string& name, const std::string& text) {
    Write(dir + "/" + name, text);
    return dir + "/" + name;
  };
  // This one asks to skip TLS verification, which the check of tls_verify below expects to have no
  // effect. Its authority is inline Base64.
  const std::string good = kubeconfig(
      "good.json", R"({"current-context":"dev","contexts":[{"name":"dev","context":{"cluster":"c1","user":"u1"}}],)"
                   R"("clusters":[{"name":"c1","cluster":{"server":"https://k8s.example:6443",)"
                   R"("certificate-authority-data":")" + b64 + R"(","insecure-skip-tls-verify":true}}],)"
                   R"("users":[{"name":"u1","user":{"token":"tok"}}]})");
  // The context names user "x" but there is no users list, and the authority is given as a file
  // path instead of inline data.
  const std::string no_user = kubeconfig(
      "nouser.json", R"({"current-context":"dev","contexts":[{"name":"dev","context":{"cluster":"c1","user":"x"}}],)"
                     R"("clusters":[{"name":"c1","cluster":{"server":"http://127.0.0.1:1",)"
                     R"("certificate-authority":")" + dir + R"(/ca-file.pem"}}]})");
  const std::string no_ctx = kubeconfig("noctx.json", R"({"current-context":"nope","contexts":[]})");
  // Cluster "c2" is listed but has no server, and the expected message is that of a cluster not
  // found.
  const std::string no_cluster = kubeconfig(
      "nocluster.json", R"({"current-context":"d","contexts":[{"name":"d","context":{"cluster":"c2"}}],)"
                        R"("clusters":[{"name":"c2","cluster":{}}]})");
  const std::string bad_ca = kubeconfig(
      "badca.json", R"({"current-context":"d","contexts":[{"name":"d","context":{"cluster":"c"}}],)"
                    R"("clusters":[{"name":"c","cluster":{"server":"https://x","certificate-authority-data":"%%"}}]})");
  const std::string yaml = kubeconfig("config.yaml", "apiVersion: v1\ncurrent-context: dev\n");

  // The token file decides the way taken: without it the kubeconfig is used, and with it a missing
  // CA file is an error of the in-cluster set-up.
  const ServiceAccountPaths none{dir + "/absent-token", dir + "/absent-ca"};
  const ServiceAccountPaths sa{dir + "/token", dir + "/ca.crt"};
  const ServiceAccountPaths sa_no_ca{dir + "/token", dir + "/absent-ca"};
  const auto cluster_env = Env({{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}});

  // An empty error marks a row that must succeed; server and token are compared for those rows
  // alone.
  struct Case {
    const char* name;
    std::string path;
    ServiceAccountPaths sa;
    Getenv env;
    std::string server;  // on success
    std::string token;
    std::string error;  // prefix of the failure
  };
  const Case cases[] = {
      {"in-cluster wins over a named kubeconfig", good, sa, cluster_env, "https://10.0.0.1:443", "secret-token", ""},
      {"IPv6 service host", "", sa, Env({{"KUBERNETES_SERVICE_HOST", "fd00::1"}, {"KUBERNETES_SERVICE_PORT", "443"}}),
       "https://[fd00::1]:443", "secret-token", ""},
      {"in-cluster without the service address", "", sa, Env({{"KUBERNETES_SERVICE_HOST", "h"}}), "", "",
       "KUBERNETES_SERVICE_HOST/PORT not set"},
      {"in-cluster without the CA file", "", sa_no_ca, cluster_env, "", "", "failed to read CA certificate: open "},
      {"the kubeconfig's context, cluster and user", good, none, Env({}), "https://k8s.example:6443", "tok", ""},
      {"a user that is not listed gives no token", no_user, none, Env({}), "http://127.0.0.1:1", "", ""},
      {"nothing to use", "", none, Env({}), "", "", "no kubeconfig found and not running in-cluster"},
      {"a missing kubeconfig", dir + "/missing.json", none, Env({}), "", "", "failed to read kubeconfig: open "},
      {"a kubeconfig in YAML", yaml, none, Env({}), "", "",
       "failed to parse kubeconfig (ensure it is valid JSON or use in-cluster config): "},
      {"an unknown current context", no_ctx, none, Env({}), "", "",
       "current context \"nope\" not found in kubeconfig"},
      {"a cluster without server", no_cluster, none, Env({}), "", "", "cluster \"c2\" not found in kubeconfig"},
      {"certificate data that is not Base64", bad_ca, none, Env({}), "", "",
       "failed to decode certificate-authority-data: "},
  };
  for (const auto& c : cases) {
    auto conn = setupK8sConnection(c.path, c.sa, c.env);
    // The message is compared by prefix because what follows it can be system or parser text.
    // ASSERT stops the test here, since a successful result has no error to read.
    if (!c.error.empty()) {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_TRUE(conn.error().Message().starts_with(c.error)) << c.name << ": " << conn.error().Message();
      continue;
    }
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Message();
    EXPECT_EQ(conn->apiServer, c.server) << c.name;
    EXPECT_EQ(conn->token->Get(), c.token) << c.name;
    ASSERT_NE(conn->httpClient, nullptr);
    const auto& o = conn->httpClient->Options();
    EXPECT_TRUE(o.tls_verify) << c.name << ": skipping verification is never honoured";
    EXPECT_EQ(o.timeout, platform::Duration(kRequestTimeout));
    // These three prefixes cover an authority from inline data, from ca.crt and from ca-file.pem;
    // each must arrive as the same PEM text.
    if (c.server.starts_with("https://k8s") || c.server.starts_with("https://10.") ||
        c.server.starts_with("http://127")) {
      EXPECT_EQ(o.ca_pem, ca_pem) << c.name << ": the cluster's own authority is trusted";
    }
  }
}

TEST(Kubeconfig, EmptyAuthorityTrustsNothing) {
  // An empty CA file must not fall back to the system's roots.
  const TempDir temp;
  const std::string& dir = temp.Path();
  Write(dir + "/token", "t");
  Write(dir + "/ca.crt", "");
  auto conn = setupInCluster(dir + "/token", dir + "/ca.crt",
                             Env({{"KUBERNETES_SERVICE_HOST", "h"}, {"KUBERNETES_SERVICE_PORT", "1"}}));
  ASSERT_TRUE(conn);
  // The set-up succeeds, yet the client must still get some authority text. What that text is
  // stays open here.
  EXPECT_FALSE(conn->httpClient->Options().ca_pem.empty());
}

}  // namespace
}  // namespace vembrio::plugins::kubernetes
