// Device information sets: a snapshot of the host's device interfaces, kept by the host on the
// set's own connection. Without a host the set is empty, as on a machine with no boards.
#include "HandleTable.h"
#include "HostConnection.h"

#include <setupapi.h>

#include <cstring>

using namespace winplatform;
using simhost::wire::Op;
using simhost::wire::Reader;
using simhost::wire::Writer;

namespace {

class DeviceInformationSet : public HandleObject {
public:
    DeviceInformationSet(const GUID& interfaceClass, std::unique_ptr<HostConnection> connection)
        : interfaceClass(interfaceClass), connection(std::move(connection))
    {
    }

    // The host's answer to a request about this set. An empty set has no elements, so every
    // question about one is answered as the host answers it for a number it does not know.
    std::string ask(Op op, const std::string& fields, DWORD emptyAnswer) const
    {
        require(connection != nullptr, emptyAnswer);
        return connection->request(op, fields);
    }

    void destroy() noexcept
    {
        if (connection)
            connection->close();
    }

    const GUID interfaceClass;

private:
    std::unique_ptr<HostConnection> connection;
};

std::shared_ptr<DeviceInformationSet> findSet(HDEVINFO handle)
{
    return HandleTable::instance().find<DeviceInformationSet>(handle);
}

template <class Structure>
void requireSize(const Structure* data)
{
    require(data != nullptr, ERROR_INVALID_PARAMETER);
    require(data->cbSize == sizeof(Structure), ERROR_INVALID_USER_BUFFER);
}

bool sameGuid(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// The interface's position in the set, as SetupDiEnumDeviceInterfaces left it in Reserved (plus
// one, so that interface data never filled by us is refused).
uint32_t memberIndexOf(const SP_DEVICE_INTERFACE_DATA& data)
{
    require(data.Reserved != 0, ERROR_INVALID_PARAMETER);
    return static_cast<uint32_t>(data.Reserved - 1);
}

// Every device element of the host is a USB device: the detail answer names only its number.
constexpr GUID usbDeviceClass = {0x88BAE032, 0x5A81, 0x49F0, {0xBC, 0x3D, 0xA4, 0xFF, 0x13, 0x82, 0x16, 0xD6}};

void fillDeviceInfo(Reader& fields, SP_DEVINFO_DATA& device)
{
    fields.raw(&device.ClassGuid, sizeof(GUID));
    device.DevInst = fields.u32();
    device.Reserved = 0;
}

// The two-call size pattern: the size needed goes out always, the value only when it fits.
void copyOut(const std::string& value, void* buffer, DWORD bufferSize, PDWORD requiredSize)
{
    require(buffer != nullptr || bufferSize == 0, ERROR_INVALID_PARAMETER);
    if (requiredSize)
        *requiredSize = static_cast<DWORD>(value.size());
    require(value.size() <= bufferSize, ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, value.data(), value.size());
}

}  // namespace

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent,
                                     DWORD Flags)
{
    (void)hwndParent;
    return apiCall<HDEVINFO>(INVALID_HANDLE_VALUE, [&] {
        // Listing by enumerator or over all classes is not offered.
        require(ClassGuid != nullptr && Enumerator == nullptr && (Flags & DIGCF_DEVICEINTERFACE),
                ERROR_INVALID_PARAMETER);
        std::unique_ptr<HostConnection> connection = HostConnection::connect();
        if (connection)
            connection->request(Op::ClassDevs, Writer().raw(ClassGuid, sizeof(GUID)).u32(Flags).bytes);
        return HandleTable::instance().add(
            std::make_shared<DeviceInformationSet>(*ClassGuid, std::move(connection)));
    });
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    return apiBool([&] { HandleTable::instance().remove<DeviceInformationSet>(DeviceInfoSet)->destroy(); });
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    return apiBool([&] {
        auto set = findSet(DeviceInfoSet);
        // Listing the interfaces of one device element only is not offered.
        require(DeviceInfoData == nullptr && InterfaceClassGuid != nullptr, ERROR_INVALID_PARAMETER);
        requireSize(DeviceInterfaceData);
        require(sameGuid(*InterfaceClassGuid, set->interfaceClass), ERROR_NO_MORE_ITEMS);
        std::string answer =
            set->ask(Op::EnumInterface, Writer().u32(MemberIndex).bytes, ERROR_NO_MORE_ITEMS);
        Reader fields(answer);
        fields.raw(&DeviceInterfaceData->InterfaceClassGuid, sizeof(GUID));
        DeviceInterfaceData->Flags = fields.u32();
        DeviceInterfaceData->Reserved = ULONG_PTR{MemberIndex} + 1;
    });
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet,
                                             PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData)
{
    return apiBool([&] {
        auto set = findSet(DeviceInfoSet);
        requireSize(DeviceInterfaceData);
        if (DeviceInterfaceDetailData)
            requireSize(DeviceInterfaceDetailData);
        else
            require(DeviceInterfaceDetailDataSize == 0, ERROR_INVALID_USER_BUFFER);
        if (DeviceInfoData)
            requireSize(DeviceInfoData);

        std::string answer = set->ask(Op::InterfaceDetail,
                                      Writer().u32(memberIndexOf(*DeviceInterfaceData)).bytes,
                                      ERROR_INVALID_PARAMETER);
        Reader fields(answer);
        std::string path = fields.str();
        uint32_t devInst = fields.u32();
        // The element comes along with the size query too, so one call can fetch it.
        if (DeviceInfoData) {
            DeviceInfoData->ClassGuid = usbDeviceClass;
            DeviceInfoData->DevInst = devInst;
            DeviceInfoData->Reserved = 0;
        }
        constexpr DWORD pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
        DWORD required = pathOffset + static_cast<DWORD>(path.size()) + 1;
        if (RequiredSize)
            *RequiredSize = required;
        require(DeviceInterfaceDetailDataSize >= required, ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(DeviceInterfaceDetailData->DevicePath, path.c_str(), path.size() + 1);
    });
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex,
                                  PSP_DEVINFO_DATA DeviceInfoData)
{
    return apiBool([&] {
        auto set = findSet(DeviceInfoSet);
        requireSize(DeviceInfoData);
        std::string answer =
            set->ask(Op::EnumDeviceInfo, Writer().u32(MemberIndex).bytes, ERROR_NO_MORE_ITEMS);
        Reader fields(answer);
        fillDeviceInfo(fields, *DeviceInfoData);
    });
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType,
                                              BYTE* PropertyBuffer, DWORD PropertyBufferSize,
                                              PDWORD RequiredSize)
{
    return apiBool([&] {
        auto set = findSet(DeviceInfoSet);
        requireSize(DeviceInfoData);
        require(PropertyBuffer != nullptr || PropertyBufferSize == 0, ERROR_INVALID_PARAMETER);
        std::string answer =
            set->ask(Op::RegistryProperty, Writer().u32(DeviceInfoData->DevInst).u32(Property).bytes,
                     ERROR_INVALID_PARAMETER);
        Reader fields(answer);
        DWORD regType = fields.u32();
        std::string value = fields.str();
        if (PropertyRegDataType)
            *PropertyRegDataType = regType;
        copyOut(value, PropertyBuffer, PropertyBufferSize, RequiredSize);
    });
}

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PSTR DeviceInstanceId, DWORD DeviceInstanceIdSize,
                                        PDWORD RequiredSize)
{
    return apiBool([&] {
        auto set = findSet(DeviceInfoSet);
        requireSize(DeviceInfoData);
        std::string answer = set->ask(Op::InstanceId, Writer().u32(DeviceInfoData->DevInst).bytes,
                                      ERROR_INVALID_PARAMETER);
        std::string id = Reader(answer).str();
        copyOut(id + '\0', DeviceInstanceId, DeviceInstanceIdSize, RequiredSize);
    });
}
