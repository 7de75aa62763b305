// Test-only: resets the library's module-wide record (see state_reset.cpp).
#ifndef KESTROM_FUZZ_STATE_RESET_H
#define KESTROM_FUZZ_STATE_RESET_H

void resetAgentStateForFuzzing();

#endif
