#include "MainWindow.h"

#include "About.h"
#include "DeviceSelector.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui_MainWindow>())
{
    ui->setupUi(this);
    setBoardActionsEnabled(false);

    connect(ui->actionOpenDevice, SIGNAL(triggered()), this, SLOT(onOpenClose()));
    connect(ui->actionProgramFPGA, SIGNAL(triggered()), this, SLOT(onProgramFPGA()));
    connect(ui->actionResetFPGA, SIGNAL(triggered()), this, SLOT(onResetFPGA()));
    connect(ui->actionFlashFPGADesign, SIGNAL(triggered()), this, SLOT(onFlashDesign()));
    connect(ui->actionSetUserID, SIGNAL(triggered()), this, SLOT(onSetUserId()));
    connect(ui->actionEraseFlash, SIGNAL(triggered()), this, SLOT(onEraseFlash()));
    connect(ui->actionConvertDesign, SIGNAL(triggered()), this, SLOT(onConvertDesign()));
    connect(ui->actionAbout, SIGNAL(triggered()), this, SLOT(onAbout()));
    connect(ui->actionAboutQt, SIGNAL(triggered()), this, SLOT(onAboutQt()));

    // A failure is shown before the window is; the window is built either way.
    reportFailure([] { orvex::init(); });
}

MainWindow::~MainWindow()
{
    ui.reset();
    try {
        orvex::cleanup();
    } catch (const std::exception&) {
        // Nothing left to tell anyone at this point.
    }
    device.reset();
}

template <typename Call>
void MainWindow::reportFailure(Call&& call)
{
    try {
        call();
    } catch (const std::exception& failure) {
        onError(QString::fromUtf8(failure.what()));
    }
}

void MainWindow::onError(QString error)
{
    QMessageBox::critical(this, tr("Error"), error, QMessageBox::Ok);
}

void MainWindow::onOpenClose()
{
    if (device) {
        try {
            device->close();
        } catch (const std::exception& failure) {
            // The board stays shown; the device is closed already, so the next close completes.
            onError(QString::fromUtf8(failure.what()));
            return;
        }
        device.reset();
        ui->actionOpenDevice->setText(tr("Open Device"));
        setBoardActionsEnabled(false);
        for (QLabel* label : {ui->lblUserId, ui->lblSerial, ui->lblDerivate, ui->lblVidPid, ui->lblFirmware})
            label->setText(QStringLiteral("-"));
        return;
    }
    reportFailure([this] {
        DeviceSelector selector(this);
        if (selector.exec() != QDialog::Accepted)
            return;
        device = selector.selectedDevice();
        ui->actionOpenDevice->setText(tr("Close Device"));
        setBoardActionsEnabled(true);
        showIdentity();
    });
}

void MainWindow::showIdentity()
{
    const orvex::DeviceInfo info = device->info();
    ui->lblUserId->setText(QString::fromStdString(info.getUserId()));
    ui->lblSerial->setText(QString::fromStdString(info.getSerialNumber()));
    ui->lblDerivate->setText(QString::fromStdString(info.getDerivateInfo()));
    ui->lblVidPid->setText(QStringLiteral("%1:%2")
                               .arg(info.vid, 4, 16, QLatin1Char('0'))
                               .arg(info.pid, 4, 16, QLatin1Char('0')));
    ui->lblFirmware->setText(QString::fromStdString(info.getFirmwareVersion().toString()));
}

void MainWindow::onProgramFPGA()
{
    const QString path = QFileDialog::getOpenFileName(this, tr("Select FPGA design"), QString(),
                                                      tr("FPGA files (*.bin)"));
    if (path.isNull())
        return;
    reportFailure([&] { device->programFpgaFromBin(path.toUtf8().toStdString()); });
}

void MainWindow::onResetFPGA()
{
    reportFailure([this] { device->resetFpga(); });
}

void MainWindow::onSetUserId()
{
    bool ok = false;
    const QString text = QInputDialog::getText(this, tr("Define User ID, leave blank to remove."),
                                               tr("Used ID:"), QLineEdit::Normal, QString(), &ok);
    if (!ok)
        return;
    reportFailure([&] {
        const orvex::DeviceInfo info = device->info();
        info.setUserId(text.toUtf8().toStdString());
        ui->lblUserId->setText(QString::fromStdString(info.getUserId()));
    });
}

// Connected now; the flash jobs and the design converter fill these in.
void MainWindow::onFlashDesign() {}
void MainWindow::onEraseFlash() {}
void MainWindow::onConvertDesign() {}
void MainWindow::threadResult(QString) {}
void MainWindow::threadError(QString) {}

void MainWindow::onAbout()
{
    About about(this);
    about.exec();
}

void MainWindow::onAboutQt()
{
    QApplication::aboutQt();
}

void MainWindow::setBoardActionsEnabled(bool enabled)
{
    for (QAction* action : {ui->actionProgramFPGA, ui->actionResetFPGA, ui->actionFlashFPGADesign,
                            ui->actionSetUserID, ui->actionEraseFlash})
        action->setEnabled(enabled);
}
