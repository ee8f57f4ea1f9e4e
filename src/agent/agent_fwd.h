// The agent as the shared records see it: held and handed on, never looked into.
#pragma once

#include <memory>

namespace orvello::agent {

class Agent;
using AgentPtr = std::shared_ptr<Agent>;

}  // namespace orvello::agent
