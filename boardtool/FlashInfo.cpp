/*
 * Supplies flash parameters per board from a fixed id table, unpacks the loader design from the
 * application's resources, and checks design sizes against the area an erase clears.
 */
#include "FlashInfo.h"

#include "DesignFile.h"

#include <QResource>

#include <stdexcept>
#include <string>

QByteArray FlashInfo::loadLoaderDesign() const
{
    const QResource resource(loaderDesign);
    if (!resource.isValid() || resource.size() == 0)
        return {};
    // The resource compiler stored it in the qCompress form.
    QByteArray design = qUncompress(resource.data(), static_cast<int>(resource.size()));
    for (char& byte : design)
        byte = static_cast<char>(reverseBits(static_cast<uint8_t>(byte)));
    return design;
}

void FlashInfo::requireRoomFor(uint64_t size) const
{
    // A chip-erase board has area 0, so no size is refused. For the one table entry, 0x10000 times
    // 150 gives 9830400 bytes.
    const uint64_t area = eraseArea();
    if (area != 0 && size > area)
        throw std::runtime_error("Design too large for the flash: " + std::to_string(size) + " bytes, at most " +
                                 std::to_string(area) + " bytes fit.");
}

FlashInfo flashInfo(uint16_t vid, uint16_t pid)
{
    if (vid == 0x2A9D && pid == 0x7E41)
        return {QStringLiteral(":/designs/VKA12"), 0x84000000, 0, 0x86000000, 0x10000, 150};
    // Unknown ids get the defaults, whose empty loader path marks the board as unsupported.
    return {};
}

FlashInfo flashInfo(std::shared_ptr<orvex::Device> device)
{
    return flashInfo(device->info().vid, device->info().pid);
}
