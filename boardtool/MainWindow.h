// The board manager's one window: opens one board at a time through the device selector, shows
// its identity, configures and resets its FPGA, sets its user id, erases and writes its
// configuration flash in a worker thread, and opens the design converter.
#pragma once

#include "Binding.h"
#include "FlashInfo.h"

#include <QMainWindow>
#include <QString>

#include <memory>
#include <optional>

class FlashDeleter;
class Ui_MainWindow;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

protected:
    // Refused while a flash runs: ending it half way could leave the board without a design.
    void closeEvent(QCloseEvent* event) override;

private slots:
    void onError(QString error);
    void onOpenClose();
    void onProgramFPGA();
    void onResetFPGA();
    void onSetUserId();
    void onFlashDesign();
    void onEraseFlash();
    void onConvertDesign();
    void onAbout();
    void onAboutQt();
    void threadResult(QString s);
    void threadError(QString s);

private:
    void setActionsEnabled(bool enabled);
    void setBoardActionsEnabled(bool enabled);
    // The layout of the open board, or nothing after the "not supported" box.
    std::optional<FlashInfo> supportedFlash();
    // Programs the flash loader design; false after the failure box.
    bool prepareFlash(const FlashInfo& info);
    // Takes the window into the flash-running state and starts the worker (a child of the window).
    void startFlash(FlashDeleter* worker);
    void endFlash();
    void showIdentity();
    // Runs a call; a failure is shown in the "Error" box and gives false.
    template <typename Call>
    bool reportFailure(Call&& call);

    std::shared_ptr<orvex::Device> device;  // empty while no board is open
    std::unique_ptr<Ui_MainWindow> ui;
    bool flashRunning = false;  // from the worker's start until its closing box is closed
};
