// The fuzz target's body, shared by the libFuzzer entry and the replay driver.
#ifndef KESTROM_FUZZ_SETUP_H
#define KESTROM_FUZZ_SETUP_H

#include <cstddef>
#include <cstdint>

// Runs set-up once on a VM built from the bytes and checks it; aborts with a report on a fault.
int kestromFuzzSetUp(const std::uint8_t* data, std::size_t size);

#endif
