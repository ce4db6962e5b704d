// The performance monitor's window: the test form, the speed plot and the test controller.
#pragma once

#include "SpeedPlot.h"
#include "TestTypes.h"

#include <QMainWindow>

#include <memory>

class SpeedTest;
class Ui_MainWindow;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    // Waits for a worker that still runs, so the library is cleaned up with no board in use.
    ~MainWindow() override;

public Q_SLOTS:
    void startTest();

private:
    void stopTest();
    void onInfo(const DevInfo& info);
    void onStatus(const Status& status);
    void onError(const QString& message);
    void chooseDesign();
    void showError(const QString& message);

    SpeedTest* test = nullptr;
    bool running = false;
    double lastSample = 0.0;  // bytes per second, fed to the plot every 10 ms while running
    SpeedPlot plot;
    std::unique_ptr<Ui_MainWindow> ui;
};
