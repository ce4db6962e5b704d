#include "CloseFault.h"

#include <dmapi.h>

#include <dlfcn.h>

namespace fwloadsvc::test {
namespace {

bool closeFails = false;
int failed = 0;

}  // namespace

CloseFault::CloseFault()
{
    closeFails = true;
    failed = 0;
}

CloseFault::~CloseFault()
{
    closeFails = false;
}

int CloseFault::failedCloses() const
{
    return failed;
}

}  // namespace fwloadsvc::test

// Found before the library's by the link; the library's own is the next one of that name.
extern "C" DM_API int32_t DM_CALL DmClose(int32_t handle)
{
    using Close = int32_t (*)(int32_t);
    static const auto libraryClose = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "DmClose"));
    const int32_t result = libraryClose(handle);
    if (result != DM_OK || !fwloadsvc::test::closeFails)
        return result;
    ++fwloadsvc::test::failed;
    return DM_ERROR_DEVICE;
}
