#include "agent/agent.hpp"

#include <condition_variable>
#include <mutex>

namespace tarvix::agent {

Agent::Agent(std::unique_ptr<config::Store> cfg, const base::Logger& logger)
    : cfg_(std::move(cfg)), logger_(logger) {}

Agent::~Agent() = default;

base::Result<std::unique_ptr<Agent>> Agent::New(const std::string& path, const std::string& /*version*/,
                                                const base::Logger& logger) {
  auto store = config::Load(path);
  if (!store) return base::fail(store.error());
  logger.printf("config: {}", (*store)->Path());
  return std::unique_ptr<Agent>(new Agent(std::move(*store), logger));
}

base::Error Agent::Run(std::stop_token token) {
  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, token, [] { return false; });
  }
  logger_.print("stopping the service");
  logger_.print("service stopped");
  return {};
}

}  // namespace tarvix::agent
