/*
 * Runs the agent with default options and returns its exit status.
 */
#include "agent.h"

int main(int argc, char** argv) {
  return quelby::RunAgent(argc, argv, quelby::AgentOptions{});
}
