// libFuzzer entry for FuzzPatch; the target itself is shared with the replay test.

#include "fuzzsupport.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    Fuzz::startFuzzerProcess((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzPatch(data, size);
}
