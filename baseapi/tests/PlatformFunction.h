// The platform's own function behind a stand-in of the same name that a test program defines.
#pragma once

#include <dlfcn.h>

namespace orvex::apitest {

template <typename Function>
Function platformFunction(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace orvex::apitest
