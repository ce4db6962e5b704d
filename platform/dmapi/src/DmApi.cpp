// First landing: the interface only; every call fails until the library talks to the host.
#include "dmapi.h"

#include <cstring>

namespace {

int32_t unavailable() { return DM_ERROR_NO_HOST; }

}  // namespace

extern "C" {

DM_API int32_t DM_CALL DmInitEx(const char*) { return unavailable(); }
DM_API int32_t DM_CALL DmEnumerate(int32_t, int32_t*) { return unavailable(); }
DM_API int32_t DM_CALL DmEnumerateInfo(int32_t, char*, int32_t*, int32_t*, int32_t*, int32_t*)
{
    return unavailable();
}
DM_API int32_t DM_CALL DmOpen(int32_t, int32_t*) { return unavailable(); }
DM_API int32_t DM_CALL DmInt0(int32_t, int32_t, const char*) { return unavailable(); }
DM_API int32_t DM_CALL DmClose(int32_t) { return unavailable(); }
DM_API int32_t DM_CALL DmDeInit(void) { return unavailable(); }
DM_API int32_t DM_CALL DmGetLastErrorText(int32_t, char* text)
{
    if (text)
        std::strcpy(text, "The device library is not built yet.");
    return 0;
}

}
