#include "HandleTable.h"

namespace winplatform {

HandleTable& HandleTable::instance()
{
    // Never destroyed: libraries above us free their handles from their own static destructors,
    // and those run after the destructor of a table built on first use would have.
    static HandleTable* const table = new HandleTable;
    return *table;
}

HANDLE HandleTable::add(std::shared_ptr<HandleObject> object)
{
    HANDLE handle = object.get();
    std::lock_guard<std::mutex> lock(mutex);
    objects.emplace(handle, std::move(object));
    return handle;
}

}  // namespace winplatform
