/*
 * Opens and closes one board, runs the direct board commands, and drives the flash jobs. Board
 * calls go through reportFailure, which turns a thrown error into a message box. A flash job first
 * checks the board against the flash table and asks the user. It then programs the loader design
 * into the FPGA and starts a worker thread whose signals drive the progress bar and task label.
 * The worker's result or error re-enables the actions, and while flashRunning is set the window
 * refuses to close.
 */
#include "MainWindow.h"

#include "About.h"
#include "DesignConverter.h"
#include "DeviceSelector.h"
#include "FlashWriter.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui_MainWindow>())
{
    ui->setupUi(this);
    // Board actions stay off until onOpenClose adopts a board.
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
    // A worker is a child of the window: a thread object must not go while its thread runs.
    for (FlashDeleter* worker : findChildren<FlashDeleter*>())
        worker->wait();
    ui.reset();
    try {
        orvex::cleanup();
    } catch (const std::exception&) {
        // Nothing left to tell anyone at this point.
    }
    device.reset();
}

// Returns true when call completes; a std::exception becomes an error box and false, so callers
// such as onFlashDesign can stop at the first failed step. Other exception types pass through.
template <typename Call>
bool MainWindow::reportFailure(Call&& call)
{
    try {
        call();
        return true;
    } catch (const std::exception& failure) {
        onError(QString::fromUtf8(failure.what()));
        return false;
    }
}

void MainWindow::onError(QString error)
{
    QMessageBox::critical(this, tr("Error"), error, QMessageBox::Ok);
}

// Toggles: with a board open it closes it and resets the identity labels to "-"; otherwise it
// shows the selector and adopts its choice.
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
        // On cancel the window stays as it was, and the boards the selector opened go with it when
        // the lambda ends.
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
    // Each id becomes four zero-padded lowercase hex digits, so vid 0x12 and pid 0xAB show as
    // 0012:00ab.
    ui->lblVidPid->setText(QStringLiteral("%1:%2")
                               .arg(info.vid, 4, 16, QLatin1Char('0'))
                               .arg(info.pid, 4, 16, QLatin1Char('0')));
    ui->lblFirmware->setText(QString::fromStdString(info.getFirmwareVersion().toString()));
}

void MainWindow::onProgramFPGA()
{
    const QString path = QFileDialog::getOpenFileName(this, tr("Select FPGA design"), QString(),
                                                      tr("FPGA files (*.bin)"));
    // Cancelling the file dialog ends here without touching the board.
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
    // Cancel leaves the id alone; an accepted blank text is passed on, which the prompt describes
    // as removing it.
    if (!ok)
        return;
    reportFailure([&] {
        const orvex::DeviceInfo info = device->info();
        info.setUserId(text.toUtf8().toStdString());
        // The label shows what info reports after the change, not the typed text.
        ui->lblUserId->setText(QString::fromStdString(info.getUserId()));
    });
}

// Looks up the open board in the flash table and reports a missing entry here, so callers only
// need to return on nullopt.
std::optional<FlashInfo> MainWindow::supportedFlash()
{
    FlashInfo info = flashInfo(device);
    if (info.loaderDesign.isEmpty()) {
        QMessageBox::critical(this, tr("Error"), tr("Device type not supported (yet)."), QMessageBox::Ok);
        return std::nullopt;
    }
    return info;
}

// Replaces the FPGA's design with the loader design, which the workers rely on to reach the flash.
// Any failure shows the same text, and the exception's own text is dropped.
bool MainWindow::prepareFlash(const FlashInfo& info)
{
    try {
        const QByteArray loader = info.loadLoaderDesign();
        device->programFpgaFromMemory(loader.constData(), loader.size(), false);
        return true;
    } catch (const std::exception&) {
        onError(tr("Failed to prepare device for flashing."));
        return false;
    }
}

// Disables every action, Open Device included, so the board cannot be closed or reused while the
// thread runs. Because the window lives on the GUI thread, the signals arrive as queued calls. The
// worker deletes itself once finished; until then it is a child of the window, which the
// destructor waits on.
void MainWindow::startFlash(FlashDeleter* worker)
{
    setActionsEnabled(false);
    flashRunning = true;
    connect(worker, &FlashDeleter::progressRange, this,
            [this](int minimum, int maximum) { ui->progressBar->setRange(minimum, maximum); });
    connect(worker, &FlashDeleter::task, this, [this](const QString& text) { ui->lblTask->setText(text); });
    connect(worker, SIGNAL(result(QString)), this, SLOT(threadResult(QString)));
    connect(worker, &FlashDeleter::progress, this, [this](int value) { ui->progressBar->setValue(value); });
    connect(worker, SIGNAL(error(QString)), this, SLOT(threadError(QString)));
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start(QThread::InheritPriority);
}

void MainWindow::onEraseFlash()
{
    const std::optional<FlashInfo> info = supportedFlash();
    if (!info)
        return;
    // Escape answers No.
    if (QMessageBox::question(this, tr("Question"), tr("Really erase flash ?"),
                              QMessageBox::Yes | QMessageBox::No) == QMessageBox::No)
        return;
    // The loader is programmed only after the user confirmed, so answering No leaves the board's
    // design untouched.
    if (!prepareFlash(*info))
        return;
    startFlash(new FlashDeleter(this, device, *info));
}

void MainWindow::onFlashDesign()
{
    const std::optional<FlashInfo> info = supportedFlash();
    if (!info)
        return;
    const QString path = QFileDialog::getOpenFileName(this, tr("Select FPGA design"), QString(),
                                                      tr("FPGA files (*.bin)"));
    if (path.isNull())
        return;
    // Before the question and before the loader design replaces the board's design: a design
    // that cannot be written should leave the board as it was.
    if (!reportFailure([&] { info->requireRoomFor(static_cast<uint64_t>(QFileInfo(path).size())); }))
        return;
    // Any answer but Yes writes without erasing first.
    const bool eraseFirst = QMessageBox::question(this, tr("Question"), tr("Erase flash first ?"),
                                                  QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    if (!prepareFlash(*info))
        return;
    startFlash(new FlashWriter(this, device, *info, path, eraseFirst));
}

// Each job sends exactly one of result or error, so endFlash runs once per job.
void MainWindow::threadResult(QString s)
{
    QMessageBox::information(this, tr("Info"), s, QMessageBox::Ok);
    endFlash();
}

void MainWindow::threadError(QString s)
{
    QMessageBox::critical(this, tr("Error"), s, QMessageBox::Ok);
    endFlash();
}

// The board stays open during a job, so re-enabling all actions also restores the board actions.
void MainWindow::endFlash()
{
    flashRunning = false;
    setActionsEnabled(true);
    // A chip erase set the range to 0..0, the busy display; this returns the bar to a plain 0 to
    // 100.
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(0);
}

// Ignoring the event keeps the window open; otherwise the destructor would block in wait with
// nothing shown.
void MainWindow::closeEvent(QCloseEvent* event)
{
    if (flashRunning) {
        event->ignore();
        QMessageBox::information(this, tr("Info"),
                                 tr("A flash job is running. The window can be closed once it has ended."),
                                 QMessageBox::Ok);
        return;
    }
    QMainWindow::closeEvent(event);
}

void MainWindow::onConvertDesign()
{
    DesignConverter converter(this);
    converter.exec();
}

void MainWindow::onAbout()
{
    About about(this);
    about.exec();
}

void MainWindow::onAboutQt()
{
    QApplication::aboutQt();
}

// Covers every action for the length of a flash job, whereas setBoardActionsEnabled covers only
// the ones that need an open board.
void MainWindow::setActionsEnabled(bool enabled)
{
    for (QAction* action : {ui->actionConvertDesign, ui->actionAbout, ui->actionAboutQt, ui->actionOpenDevice,
                            ui->actionProgramFPGA, ui->actionResetFPGA, ui->actionFlashFPGADesign,
                            ui->actionSetUserID, ui->actionEraseFlash})
        action->setEnabled(enabled);
}

void MainWindow::setBoardActionsEnabled(bool enabled)
{
    for (QAction* action : {ui->actionProgramFPGA, ui->actionResetFPGA, ui->actionFlashFPGADesign,
                            ui->actionSetUserID, ui->actionEraseFlash})
        action->setEnabled(enabled);
}
