// The device list as the core library walks it, against a simulated host.
#include "PlatformTestSupport.h"

#include <cstring>
#include <functional>

using namespace platformtest;

namespace {

using namespace std::string_literals;

// Builds the expected form of a REG_SZ property. The text carries its terminating NUL inside the
// bytes, so sz("ab") holds three bytes, and that is the size the property calls report as
// required.
Property sz(const std::string& text)
{
    return Property{REG_SZ, text + '\0'};
}

// A fixture with nothing of its own: each test starts the simulated host itself, naming its boards
// with key=value specs.
class SetupApiTest : public HostTest {};

TEST_F(SetupApiTest, FullWalkListsEveryBoardInAttachOrderWithItsProperties)
{
    // Three boards are attached, and the order given here is the attach order that the list must
    // keep. A1 keeps every default, B2 has an empty name and location, and C3 has its own
    // vendor:product pair and hardware id.
    startHost({"serial=A1", "serial=B2,name=,location=", "1234:5678,serial=C3,hwid=USB\\VID_1234&PID_5678"});
    // Boards in use are listed all the same: one held through our own open, one by another program.
    OpenBoard inUse = openBoard("A1");
    // A board the host holds is refused to openers with ERROR_ACCESS_DENIED, as
    // ABoardOpensOnlyOnce shows. Listing must still report it.
    hostControl("hold C3 on");

    // listBoards walks a whole set once, so three entries show that neither busy board was
    // skipped.
    std::vector<Listed> listed = listBoards();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].path, boardPath("A1"));
    EXPECT_EQ(listed[1].path, boardPath("B2"));
    // The second argument to boardPath puts C3's own vendor and product into its path, in lower
    // case, unlike the upper-case hardware id.
    EXPECT_EQ(listed[2].path, boardPath("C3", "vid_1234&pid_5678"));

    const Listed& first = listed[0];
    EXPECT_EQ(first.properties.at(SPDRP_HARDWAREID),
              (Property{REG_MULTI_SZ, "USB\\VID_2A9D&PID_7E41&REV_0001\0USB\\VID_2A9D&PID_7E41\0\0"s}));
    EXPECT_EQ(first.properties.at(SPDRP_FRIENDLYNAME), sz("Orvex FPGA Board"));
    EXPECT_EQ(first.properties.at(SPDRP_DEVICEDESC), sz("Orvex USB FPGA Board"));
    EXPECT_EQ(first.properties.at(SPDRP_DRIVER), sz("{88bae032-5a81-49f0-bc3d-a4ff138216d6}\\0001"));
    EXPECT_EQ(first.properties.at(SPDRP_LOCATION_INFORMATION), sz("Port_#0001.Hub_#0002"));
    // The instance id is the shorter hardware id, then a backslash, then the serial. C3 below
    // follows the same rule with its own pair.
    EXPECT_EQ(first.instanceId, "USB\\VID_2A9D&PID_7E41\\A1");

    // An empty name= or location= makes the property absent, an empty optional rather than an
    // empty string, while the description keeps its default.
    EXPECT_FALSE(listed[1].properties.at(SPDRP_FRIENDLYNAME).has_value());
    EXPECT_FALSE(listed[1].properties.at(SPDRP_LOCATION_INFORMATION).has_value());
    EXPECT_EQ(listed[1].properties.at(SPDRP_DEVICEDESC), sz("Orvex USB FPGA Board"));

    // Only 22 bytes are compared: the 21 characters of the given hardware id and its NUL. Whatever
    // follows that first string is left unchecked.
    EXPECT_EQ(listed[2].properties.at(SPDRP_HARDWAREID)->value.substr(0, 22), "USB\\VID_1234&PID_5678\0"s);
    EXPECT_EQ(listed[2].instanceId, "USB\\VID_1234&PID_5678\\C3");
}

TEST_F(SetupApiTest, SetKeepsItsSnapshotWhileBoardsComeAndGo)
{
    startHost({"serial=A1"});
    // The set is taken while only A1 is attached, and N9 arrives afterwards.
    SetHandle before = openSet();
    ASSERT_TRUE(before);
    hostControl("attach serial=N9");
    SP_DEVICE_INTERFACE_DATA interface = interfaceData();
    EXPECT_TRUE(SetupDiEnumDeviceInterfaces(before.get(), nullptr, &boardInterface, 0, &interface));
    // Index 1 is past the snapshot's only entry. Failing with ERROR_NO_MORE_ITEMS instead of
    // finding N9 shows that an open set does not follow later attaches.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(before.get(), nullptr, &boardInterface, 1, &interface));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_MORE_ITEMS});

    // A fresh walk opens a new set, which does see N9, appended after A1 in attach order.
    std::vector<Listed> after = listBoards();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].path, boardPath("N9"));

    // Once A1 is detached, N9 is the only entry of a new walk and so also its first.
    hostControl("detach A1");
    after = listBoards();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].path, boardPath("N9"));
}

TEST_F(SetupApiTest, AnotherInterfaceClassListsNothing)
{
    startHost({"serial=A1"});
    const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    // Opening a set for a class that no board exposes still succeeds. The set is only empty, so
    // index 0 already gives ERROR_NO_MORE_ITEMS.
    SetHandle set = openSet(other);
    ASSERT_TRUE(set);
    SP_DEVICE_INTERFACE_DATA interface = interfaceData();
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &other, 0, &interface));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_MORE_ITEMS});
}

// A set with one board, its interface and its element, for the checks of single calls.
class OneBoardSetTest : public SetupApiTest {
protected:
    // Each test gets a set holding A1, with its interface and device element filled from index 0.
    // A failing ASSERT here ends the test before its body runs.
    void SetUp() override
    {
        startHost({"serial=A1"});
        set = openSet();
        ASSERT_TRUE(set);
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &boardInterface, 0, &interface));
        ASSERT_TRUE(SetupDiEnumDeviceInfo(set.get(), 0, &device));
    }

    SetHandle set;
    // Both structures are filled by the enumerations in SetUp. Tests pass them on as they are, or
    // copy them and alter one field.
    SP_DEVICE_INTERFACE_DATA interface = interfaceData();
    SP_DEVINFO_DATA device = deviceData();
    // The path the detail call must return for A1.
    const std::string path = boardPath("A1");
};

TEST_F(OneBoardSetTest, StructureSizesMustMatchTheBuildsWordSize)
{
    // The sizes that a build of the other word size (or a careless caller) would pass.
    const DWORD badInterfaceSizes[] = {0, sizeof(SP_DEVICE_INTERFACE_DATA) - 1, sizeof(SP_DEVICE_INTERFACE_DATA) + 1,
                                       sizeof(void*) == 8 ? 28u : 32u};
    // For the device element only zero, a size four too large and the other word size's size are
    // tried.
    const DWORD badDeviceSizes[] = {0, sizeof(SP_DEVINFO_DATA) + 4, sizeof(void*) == 8 ? 28u : 32u};
    // The detail header's right cbSize is 8 on 64-bit and 5 on 32-bit, so each build tries the
    // other's value. 200 is wrong even though the 512-byte buffer could hold it.
    const DWORD badDetailSizes[] = {0, 4, sizeof(void*) == 8 ? 5u : 8u, 200};
    // These asserts pin the sizes that the bad lists are built from. If a header changed, the
    // build would fail rather than the lists quietly testing right values. Both structures are 32
    // bytes on 64-bit and 28 on 32-bit.
    static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == (sizeof(void*) == 8 ? 8 : 5));
    static_assert(sizeof(SP_DEVINFO_DATA) == (sizeof(void*) == 8 ? 32 : 28));
    static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == sizeof(SP_DEVINFO_DATA));

    // Every refusal must return FALSE with ERROR_INVALID_USER_BUFFER. The streamed call name and
    // size show which case failed.
    auto expectRefused = [](BOOL result, const char* call, DWORD size) {
        EXPECT_FALSE(result) << call << " with cbSize " << size;
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_USER_BUFFER}) << call << " with cbSize " << size;
    };
    std::vector<char> buffer(512);
    // The header starts a 512-byte buffer and has the right cbSize, so in each call only the
    // argument under test is wrong.
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    DWORD required = 0;
    for (DWORD size : badInterfaceSizes) {
        // A copy of the enumerated interface, so apart from cbSize it holds valid data from this
        // set.
        SP_DEVICE_INTERFACE_DATA bad = interface;
        bad.cbSize = size;
        expectRefused(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &boardInterface, 0, &bad),
                      "SetupDiEnumDeviceInterfaces", size);
        // The detail call must check the size of the interface structure, not only the size of its
        // own header.
        expectRefused(SetupDiGetDeviceInterfaceDetailA(set.get(), &bad, detail, 512, &required, nullptr),
                      "SetupDiGetDeviceInterfaceDetailA", size);
    }
    for (DWORD size : badDeviceSizes) {
        SP_DEVINFO_DATA bad = device;
        bad.cbSize = size;
        expectRefused(SetupDiEnumDeviceInfo(set.get(), 0, &bad), "SetupDiEnumDeviceInfo", size);
        // The detail call's optional element out-parameter is checked too; here the interface and
        // the detail header are both correct.
        expectRefused(SetupDiGetDeviceInterfaceDetailA(set.get(), &interface, detail, 512, &required, &bad),
                      "SetupDiGetDeviceInterfaceDetailA", size);
        // A null buffer with size 0 is otherwise a size query, as
        // PropertyAndInstanceIdTakeTwoCalls shows. The bad element must be refused before that
        // query is answered.
        expectRefused(SetupDiGetDeviceRegistryPropertyA(set.get(), &bad, SPDRP_HARDWAREID, nullptr, nullptr, 0,
                                                        &required),
                      "SetupDiGetDeviceRegistryPropertyA", size);
        expectRefused(SetupDiGetDeviceInstanceIdA(set.get(), &bad, nullptr, 0, &required),
                      "SetupDiGetDeviceInstanceIdA", size);
    }
    for (DWORD size : badDetailSizes) {
        // Only the header inside the shared buffer changes; the interface passed is the good one
        // from SetUp.
        detail->cbSize = size;
        expectRefused(SetupDiGetDeviceInterfaceDetailA(set.get(), &interface, detail, 512, &required, nullptr),
                      "SetupDiGetDeviceInterfaceDetailA detail", size);
    }
}

TEST_F(OneBoardSetTest, DetailTakesTwoCallsAndNeverWritesPastTheBuffer)
{
    // The offset of DevicePath plus the path and its NUL. For a path of n characters this is that
    // offset plus n + 1.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    DWORD required = 0;
    SP_DEVINFO_DATA element = deviceData();
    // A size query passes no buffer and size 0. It must still fail with ERROR_INSUFFICIENT_BUFFER
    // and report the needed size.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set.get(), &interface, nullptr, 0, &required, &element));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    EXPECT_EQ(required, needed);
    // The element out-parameter is filled even though the call failed, so the device comes with
    // the first query.
    EXPECT_EQ(element.DevInst, device.DevInst) << "the element comes with the size query";

    // The 16 spare bytes, all 'x', act as guards past whatever length is passed.
    std::vector<char> buffer(needed + 16, 'x');
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    required = 0;
    // One byte short. The byte at needed - 1, the first one past what the caller offered, must
    // stay 'x'.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set.get(), &interface, detail, needed - 1, &required, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    EXPECT_EQ(required, needed);
    EXPECT_EQ(buffer[needed - 1], 'x');

    // With exactly the needed bytes the call succeeds, and a null required pointer is accepted.
    // The byte at needed, the first past the size, stays 'x'.
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set.get(), &interface, detail, needed, nullptr, nullptr));
    EXPECT_EQ(std::string(detail->DevicePath), path);
    EXPECT_EQ(buffer[needed], 'x');
}

TEST_F(OneBoardSetTest, PropertyAndInstanceIdTakeTwoCalls)
{
    // The expected name with its NUL, since REG_SZ sizes count the terminator.
    const std::string name = "Orvex FPGA Board"s + '\0';
    std::string buffer(64, 'x');
    auto* bytes = reinterpret_cast<BYTE*>(buffer.data());
    // Two failing queries: size 0 with a null buffer, and a real buffer one byte short. Each must
    // report the full size and the REG_SZ type.
    for (DWORD size : {DWORD{0}, static_cast<DWORD>(name.size() - 1)}) {
        DWORD required = 0, type = 0;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set.get(), &device, SPDRP_FRIENDLYNAME, &type,
                                                       size ? bytes : nullptr, size, &required));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER}) << size;
        EXPECT_EQ(required, name.size());
        EXPECT_EQ(type, DWORD{REG_SZ});
    }
    // Neither failed query wrote into the buffer.
    EXPECT_EQ(buffer, std::string(64, 'x'));
    DWORD required = 0;
    EXPECT_TRUE(SetupDiGetDeviceRegistryPropertyA(set.get(), &device, SPDRP_FRIENDLYNAME, nullptr, bytes,
                                                  static_cast<DWORD>(buffer.size()), &required));
    EXPECT_EQ(buffer.substr(0, name.size()), name);
    EXPECT_EQ(required, name.size());

    const std::string id = "USB\\VID_2A9D&PID_7E41\\A1";
    std::string idBuffer(64, 'x');
    required = 0;
    // A buffer exactly the id's length leaves no room for the NUL. The call must fail, ask for
    // length + 1 and write nothing.
    EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set.get(), &device, idBuffer.data(), static_cast<DWORD>(id.size()),
                                             &required));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INSUFFICIENT_BUFFER});
    EXPECT_EQ(required, id.size() + 1);
    EXPECT_EQ(idBuffer, std::string(64, 'x'));
    // required may be null on success.
    EXPECT_TRUE(SetupDiGetDeviceInstanceIdA(set.get(), &device, idBuffer.data(), static_cast<DWORD>(id.size() + 1),
                                            nullptr));
    EXPECT_EQ(idBuffer.substr(0, id.size() + 1), id + '\0');
}

TEST_F(OneBoardSetTest, PastTheEndThereAreNoMoreItems)
{
    // SetUp took index 0, so index 1 is past the single board for both kinds of enumeration.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set.get(), nullptr, &boardInterface, 1, &interface));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_MORE_ITEMS});
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set.get(), 1, &device));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_NO_MORE_ITEMS});
}

TEST_F(OneBoardSetTest, ElementsOfAnotherSetOrForgedOnesAreRefused)
{
    // A second set over the same host. Its element names the same board A1 but belongs to other,
    // so only its set makes it foreign.
    SetHandle other = openSet();
    ASSERT_TRUE(other);
    SP_DEVINFO_DATA foreign = deviceData();
    ASSERT_TRUE(SetupDiEnumDeviceInfo(other.get(), 0, &foreign));
    SP_DEVINFO_DATA forged = deviceData();
    // A DevInst 1000 away from the enumerated one, in a structure this set never filled.
    forged.DevInst = device.DevInst + 1000;
    for (SP_DEVINFO_DATA* element : {&foreign, &forged}) {
        DWORD required = 0;
        EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set.get(), element, SPDRP_HARDWAREID, nullptr, nullptr, 0,
                                                       &required));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
        EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set.get(), element, nullptr, 0, &required));
        EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
    }
    // Interface data that no enumeration filled.
    SP_DEVICE_INTERFACE_DATA blank = interfaceData();
    DWORD required = 0;
    // Interface data from interfaceData that no enumeration filled is refused with
    // ERROR_INVALID_PARAMETER, even for a size query.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set.get(), &blank, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_PARAMETER});
}

// Each call kind that the host can fail, the step of the walk it reaches, and a distinct error.
struct SetupFault {
    // The name of the host's fault rule, sent as "fault <kind> error=<n>".
    const char* kind;
    // 0 when opening the set fails; otherwise the 1-based number of the failing call in
    // walkFirstBoard.
    int step;
    // The code the host injects, which the walk must report. Each kind has a different code, so a
    // fault hitting the wrong call cannot pass by sharing an error.
    DWORD error;
};

// Parameterised by SetupFault; gtest runs the test once for each listed value.
class SetupFaultTest : public HostTest, public ::testing::WithParamInterface<SetupFault> {};

// Runs the walk over the first board and gives the step that failed (-1: none) and its error.
std::pair<int, DWORD> walkFirstBoard()
{
    // Step 0. A failed set open gives INVALID_HANDLE_VALUE, not null, so that is the value
    // checked.
    HDEVINFO raw = SetupDiGetClassDevsA(&boardInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (raw == INVALID_HANDLE_VALUE)
        return {0, GetLastError()};
    SetHandle set(raw);
    SP_DEVICE_INTERFACE_DATA interface = interfaceData();
    SP_DEVINFO_DATA device = deviceData();
    std::vector<char> buffer(512);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    BYTE value[256];
    char id[256];
    // The calls in walk order. The detail call fills device, the property call reads it, and step
    // 4 fills it again by index before the instance id is read.
    const std::function<BOOL()> steps[] = {
        [&] { return SetupDiEnumDeviceInterfaces(set.get(), nullptr, &boardInterface, 0, &interface); },
        [&] { return SetupDiGetDeviceInterfaceDetailA(set.get(), &interface, detail, 512, nullptr, &device); },
        [&] { return SetupDiGetDeviceRegistryPropertyA(set.get(), &device, SPDRP_HARDWAREID, nullptr, value, 256, nullptr); },
        [&] { return SetupDiEnumDeviceInfo(set.get(), 0, &device); },
        [&] { return SetupDiGetDeviceInstanceIdA(set.get(), &device, id, 256, nullptr); },
    };
    // The first failing call ends the walk. Its 1-based number and GetLastError are returned at
    // once, before any later call can overwrite the error.
    for (int step = 0; step < 5; ++step)
        if (!steps[step]())
            return {step + 1, GetLastError()};
    // -1 with ERROR_SUCCESS marks a walk in which every call passed.
    return {-1, ERROR_SUCCESS};
}

TEST_P(SetupFaultTest, ReachesItsCallWithItsError)
{
    const SetupFault& fault = GetParam();
    startHost({"serial=A1"});
    // A clean walk first proves that the fault, not the setup, causes what follows.
    ASSERT_EQ(walkFirstBoard(), std::make_pair(-1, DWORD{ERROR_SUCCESS}));
    // For the ClassDevs case this sends "fault ClassDevs error=5".
    hostControl("fault "s + fault.kind + " error=" + std::to_string(fault.error));
    EXPECT_EQ(walkFirstBoard(), std::make_pair(fault.step, fault.error));
    // The fault fires on one call only, so a third walk succeeds again.
    EXPECT_EQ(walkFirstBoard(), std::make_pair(-1, DWORD{ERROR_SUCCESS})) << "one call only";
}

// Steps 0 to 5 each appear once, so every call of the walk is covered. The name generator turns
// each kind into the suffix of its test's name.
INSTANTIATE_TEST_SUITE_P(EveryKind, SetupFaultTest,
                         ::testing::Values(SetupFault{"ClassDevs", 0, ERROR_ACCESS_DENIED},
                                           SetupFault{"EnumInterface", 1, ERROR_GEN_FAILURE},
                                           SetupFault{"InterfaceDetail", 2, ERROR_NOT_FOUND},
                                           SetupFault{"RegistryProperty", 3, ERROR_INVALID_DATA},
                                           SetupFault{"EnumDeviceInfo", 4, ERROR_NOT_ENOUGH_MEMORY},
                                           SetupFault{"InstanceId", 5, ERROR_INVALID_FUNCTION}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
