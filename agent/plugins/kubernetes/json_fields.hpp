// Readers for the API server's and the kubeconfig's records, shared by the
// pod lister and the connection set-up: absent and null keys leave the field
// empty, a value of another kind is an error naming the key.
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "agent/shared/platform/error.hpp"

namespace vembrio::plugins::kubernetes {

// `s` without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

platform::Result<void> Text(const boost::json::object& o, std::string_view key, std::string& out);
// The object under `key`; an empty one when the key is absent or null.
platform::Result<const boost::json::object*> Object(const boost::json::object& o, std::string_view key);

}  // namespace vembrio::plugins::kubernetes
