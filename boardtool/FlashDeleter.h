// Erases the board's configuration flash in a thread of its own, while the flash loader design
// runs in the FPGA. Reports only through its signals; each run ends with exactly one of result or
// error, then an empty task.
#pragma once

#include "Binding.h"
#include "FlashInfo.h"

#include <QString>
#include <QThread>

#include <functional>
#include <memory>

class FlashDeleter : public QThread {
    Q_OBJECT

public:
    FlashDeleter(QObject* parent, std::shared_ptr<orvex::Device> device, const FlashInfo& info);

signals:
    void progressRange(int, int);
    void task(QString);
    void result(QString s);
    void progress(int progress);
    void error(QString s);

protected:
    void run() override;
    // One erase; failures propagate.
    void erase();
    // Runs job, then sends result(success) or error(what()), then the empty task.
    void report(const std::function<void()>& job, const QString& success);

    std::shared_ptr<orvex::Device> device;
    FlashInfo info;
};
