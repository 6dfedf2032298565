// vembrio-agent-kafka: options, configuration, agent client, banner, then
// the webhook server until SIGINT or SIGTERM, and the counters at the end.
#include "agent/plugins/kafka/kafka.hpp"
#include "agent/shared/pluginsdk/receiver.hpp"

namespace kf = vembrio::plugins::kafka;

int main(int argc, char** argv) {
  return vembrio::pluginsdk::RunListenReceiver<kf::kafkaHandler>(argc, argv, kf::kProgram);
}
