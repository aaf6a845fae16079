// libFuzzer's start-up hook for the targets that need nothing but the
// application object.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::startApplication();
    return 0;
}
