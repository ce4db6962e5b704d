#include "FlashWriter.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t chunkSize = 8192;

// Calls f(offset, n) for each chunk of a transfer of size bytes, in ascending order.
template <typename Chunk>
void forEachChunk(std::size_t size, Chunk&& f)
{
    for (std::size_t offset = 0; offset != size;) {
        const std::size_t n = std::min(chunkSize, size - offset);
        f(offset, n);
        offset += n;
    }
}

}  // namespace

FlashWriter::FlashWriter(QObject* parent, std::shared_ptr<orvex::Device> device, const FlashInfo& info,
                         const QString& fileName, bool eraseFirst)
    : FlashDeleter(parent, std::move(device), info), fileName(fileName), eraseFirst(eraseFirst)
{
}

void FlashWriter::run()
{
    report(
        [this] {
            DesignFile design;
            if (!design.load(fileName))
                throw std::runtime_error("Can't open file.");
            // Checked again before anything is erased (the window checked the file before it
            // started): a half-written flash is worse than an untouched one.
            info.requireRoomFor(design.bytes.size());
            if (eraseFirst)
                erase();
            writeAndVerify(design);
        },
        QStringLiteral("Flash written."));
}

void FlashWriter::writeAndVerify(const DesignFile& design)
{
    device->setTimeout(3000);
    const std::vector<char>& written = design.bytes;
    const std::size_t size = written.size();
    emit task(QStringLiteral("Write flash ..."));
    emit progressRange(0, static_cast<int>(size));
    forEachChunk(size, [&](std::size_t offset, std::size_t n) {
        device->writeBlock(info.dataBase + static_cast<uint32_t>(offset), written.data() + offset,
                           static_cast<int32_t>(n), 0);
        emit progress(static_cast<int>(offset));
    });

    emit task(QStringLiteral("Verify flash ..."));
    std::vector<char> read(size);
    forEachChunk(size, [&](std::size_t offset, std::size_t n) {
        device->readBlock(info.dataBase + static_cast<uint32_t>(offset), read.data() + offset,
                          static_cast<int32_t>(n), 0);
        emit progress(static_cast<int>(offset));
    });

    if (read == written) {
        device->setTimeout(1000);
        return;
    }
    // Kept for whoever looks into the failure; failing to keep it changes nothing about the error.
    std::ofstream("rdata.bin", std::ios::binary | std::ios::trunc)
        .write(read.data(), static_cast<std::streamsize>(read.size()));
    throw std::runtime_error("Written data not consistent with data read back from flash.");
}
