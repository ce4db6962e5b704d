// The test worker and the controller that starts and stops workers from the GUI thread.
#pragma once

#include "TestTypes.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>

// One run: opens the first matching board, configures or resets its FPGA, then moves blocks over
// the test area until abort is set. Reports only through its signals.
class Thread : public QThread {
    Q_OBJECT

public:
    Thread(QObject* parent, const TestParams& params);

    std::atomic<bool> abort{false};  // read once per pass, at its head
    const TestParams params;

Q_SIGNALS:
    void info(DevInfo info);
    void error(QString error);
    void status(Status status);

protected:
    void run() override;
};

class SpeedTest : public QObject {
    Q_OBJECT

public:
    explicit SpeedTest(QObject* parent);
    // Stops and waits for every worker still running.
    ~SpeedTest() override;

    // Abandons the current worker without waiting and starts a new one, which keeps off the board
    // until the abandoned one has closed it. Signals of an abandoned worker are dropped, also those
    // already on their way, so that the new run is never stopped or fed by an old one. Always true.
    bool start(const TestParams& params);
    // Tells the current worker to stop and forgets it; its late signals still arrive until the
    // next start.
    void stop();
    // Tells every worker to stop and waits until each has returned from its run.
    void shutdown();

Q_SIGNALS:
    void info(DevInfo info);
    void error(QString error);
    void status(Status status);

private:
    // Re-emits a worker's signal as this controller's own while run is still the latest one.
    template <typename Value>
    auto relay(uint64_t run, void (SpeedTest::*signal)(Value));

    Thread* thread = nullptr;
    uint64_t runs = 0;  // started so far; the latest run's number
};
