/*
 * Runs the flash erase on the worker thread and turns its outcome into signals. run wraps erase in
 * report, which sends result or error and then clears the task text. erase uses one erase write
 * per sector when the table gives a sector size, otherwise a single chip erase. Either way it then
 * blocks on a read that the loader design holds back until erasing ends.
 */
#include "FlashDeleter.h"

#include <utility>
#include <vector>

FlashDeleter::FlashDeleter(QObject* parent, std::shared_ptr<orvex::Device> device, const FlashInfo& info)
    : QThread(parent), device(std::move(device)), info(info)
{
}

void FlashDeleter::run()
{
    report([this] { erase(); }, QStringLiteral("Flash erased."));
}

void FlashDeleter::report(const std::function<void()>& job, const QString& success)
{
    try {
        job();
        emit result(success);
    } catch (const std::exception& failure) {
        emit error(QString::fromUtf8(failure.what()));
    }
    emit task(QString());
}

void FlashDeleter::erase()
{
    emit task(QStringLiteral("Erase flash ..."));
    if (info.sectorSize != 0) {
        // With 150 sectors the bar runs from 0 to 149, and each loop step reports its sector
        // index.
        emit progressRange(0, static_cast<int>(info.sectorCount) - 1);
        device->setTimeout(3000);
        for (uint32_t i = 0; i < info.sectorCount; ++i) {
            device->writeRegister(info.sectorEraseBase + i * info.sectorSize, 0);
            emit progress(static_cast<int>(i));
        }
        emit task(QStringLiteral("Complete process ..."));
        device->setTimeout(30000);
        // The loader design answers this read only once every erase has finished.
        std::vector<uint8_t> ignored(8192);
        device->readBlock(info.dataBase, ignored, 0);
    } else {
        emit progressRange(0, 0);  // busy, without a value
        device->setTimeout(120000);
        device->writeRegister(info.chipEraseRegister, 0);
        device->readRegister(info.dataBase);  // held back until the chip erase has finished
    }
    // Reached only when no step threw; after a failure the longer timeout stays set.
    device->setTimeout(1000);
}
