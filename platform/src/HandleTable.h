// Win32 handles of the stand-in: the address of one of our objects, valid while the object is in
// the process-wide table. Anything else handed to us as a handle fails with ERROR_INVALID_HANDLE.
#pragma once

#include "ApiCall.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace winplatform {

class HandleObject {
public:
    virtual ~HandleObject() = default;
};

class HandleTable {
public:
    static HandleTable& instance();

    HANDLE add(std::shared_ptr<HandleObject> object);

    // The object behind `handle` if it is of kind T; else throws ERROR_INVALID_HANDLE.
    template <class T>
    std::shared_ptr<T> find(const void* handle) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return objectOfKind<T>(handle);
    }

    // Takes the object of kind T out of the table; the caller ends its use.
    template <class T>
    std::shared_ptr<T> remove(const void* handle)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<T> object = objectOfKind<T>(handle);
        objects.erase(handle);
        return object;
    }

private:
    template <class T>
    std::shared_ptr<T> objectOfKind(const void* handle) const
    {
        auto it = objects.find(handle);
        std::shared_ptr<T> object =
            it == objects.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
        require(object != nullptr, ERROR_INVALID_HANDLE);
        return object;
    }

    mutable std::mutex mutex;  // guards objects
    std::unordered_map<const void*, std::shared_ptr<HandleObject>> objects;
};

}  // namespace winplatform
