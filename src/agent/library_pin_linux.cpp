#include "library_pin.h"

// Nothing to do at run time: the library is linked with -z nodelete, so the dynamic loader
// never unmaps it, whatever dlclose calls the JDK makes when a class loader is collected.
void pinLibraryInProcess() {}
