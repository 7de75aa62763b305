// Keeping the library in the process once the VM holds pointers into it.
#ifndef KESTROM_LIBRARY_PIN_H
#define KESTROM_LIBRARY_PIN_H

// Makes sure that the library stays mapped until the process ends. Set-up calls it before it
// hands the VM a callback: the VM calls that callback at every collection for as long as it
// runs, also after the class loader that loaded the library on the JNI road has been collected
// and the JDK has unloaded the library. Safe to call more than once.
void pinLibraryInProcess();

#endif
