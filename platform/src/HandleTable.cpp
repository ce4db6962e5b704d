#include "HandleTable.h"

namespace winplatform {

HandleTable& HandleTable::instance()
{
    static HandleTable table;
    return table;
}

HANDLE HandleTable::add(std::shared_ptr<HandleObject> object)
{
    HANDLE handle = object.get();
    std::lock_guard<std::mutex> lock(mutex);
    objects.emplace(handle, std::move(object));
    return handle;
}

}  // namespace winplatform
