// The board manager's one window: opens one board at a time through the device selector, shows
// its identity, configures and resets its FPGA and sets its user id.
#pragma once

#include "Binding.h"

#include <QMainWindow>
#include <QString>

#include <memory>

class Ui_MainWindow;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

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
    void setBoardActionsEnabled(bool enabled);
    void showIdentity();
    // Runs a board call; a failure is shown in the "Error" box.
    template <typename Call>
    void reportFailure(Call&& call);

    std::shared_ptr<orvex::Device> device;  // empty while no board is open
    std::unique_ptr<Ui_MainWindow> ui;
};
