// Writes a design file into the board's configuration flash (optionally erasing first) and reads
// it back to verify it, in a thread of its own.
#pragma once

#include "DesignFile.h"
#include "FlashDeleter.h"

class FlashWriter : public FlashDeleter {
    Q_OBJECT

public:
    FlashWriter(QObject* parent, std::shared_ptr<orvex::Device> device, const FlashInfo& info,
                const QString& fileName, bool eraseFirst);

protected:
    void run() override;
    // Writes the bytes at the flash's start and compares them with what reads back; a mismatch
    // leaves the read-back in "rdata.bin". Failures propagate.
    void writeAndVerify(const DesignFile& design);

private:
    QString fileName;
    bool eraseFirst;
};
