/*
 * Defines the one record that set-up, handler and waiters share.
 */
#include "agent_state.h"

#include <type_traits>

static_assert(std::is_trivially_destructible<AgentState>::value,
              "no destructor may run when the library is unloaded");

AgentState agentState;
