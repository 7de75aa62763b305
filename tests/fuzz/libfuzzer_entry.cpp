/*
 * Passes each libFuzzer input to the shared body, returning its result.
 */
#include "fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kestromFuzzSetUp(data, size);
}
