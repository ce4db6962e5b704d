// The frame every exported call runs in: the body throws, the C boundary sees only a result and the
// thread's last error.
#pragma once

#include <windows.h>

#include <exception>
#include <new>
#include <type_traits>

namespace winplatform {

// A failure that ends an exported call with this Win32 error as the thread's last error.
class Win32Error : public std::exception {
public:
    explicit Win32Error(DWORD code) : errorCode(code) {}
    DWORD code() const noexcept { return errorCode; }
    const char* what() const noexcept override { return "Win32 error"; }

private:
    DWORD errorCode;
};

// Runs `body`; its result is the call's result. Any exception becomes `failure` and sets the last
// error: the Win32Error's own code, ERROR_NOT_ENOUGH_MEMORY for an allocation failure,
// ERROR_GEN_FAILURE for anything else (a malformed answer from the host, for one).
template <class Result, class Body>
Result apiCall(Result failure, Body&& body) noexcept
{
    try {
        return body();
    } catch (const Win32Error& e) {
        SetLastError(e.code());
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
    }
    return failure;
}

// The BOOL form: a body that returns normally is TRUE.
template <class Body>
BOOL apiBool(Body&& body) noexcept
{
    static_assert(std::is_void_v<decltype(body())>);
    return apiCall<BOOL>(FALSE, [&] {
        body();
        return TRUE;
    });
}

inline void require(bool condition, DWORD error)
{
    if (!condition)
        throw Win32Error(error);
}

}  // namespace winplatform
