// Compiled only into the fuzz binaries, never into libKestrom: puts the module-wide record back
// to its load-time values so that one process can run set-up once per input.
//
// Sound because the record is the library's only state that set-up touches: it is trivially
// destructible and constant-initialised, so constructing it afresh in place is exactly what
// mapping a new copy of the library would give. (The only other static of the library, init's
// mutex, is unlocked between calls and holds no state.) The fuzz target checks this claim itself:
// it runs a share of its inputs a second time through a freshly loaded copy of libKestrom.so and
// compares the two courses.
#include "state_reset.h"

#include "agent_state.h"

#include <new>
#include <type_traits>

static_assert(std::is_trivially_destructible<AgentState>::value,
              "a reset in place needs a record without a destructor");

void resetAgentStateForFuzzing() {
    agentState.~AgentState();
    new (&agentState) AgentState();
}
