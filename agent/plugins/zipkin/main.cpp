// vembrio-agent-zipkin: options, configuration, agent client, banner, then
// the span server until SIGINT or SIGTERM, and the counters at the end.
#include "agent/plugins/zipkin/zipkin.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"

namespace zk = vembrio::plugins::zipkin;

int main(int argc, char** argv) {
  return vembrio::pluginsdk::RunListenReceiver<zk::zipkinHandler>(argc, argv, zk::kProgram);
}
