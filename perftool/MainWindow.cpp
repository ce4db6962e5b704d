/*
 * Runs one throughput test at a time from a form. startTest checks the fields, builds TestParams
 * and hands them to the SpeedTest controller, whose info, status and error signals come back to
 * onInfo, onStatus and onError. onStatus keeps the latest speed in lastSample, which a 10 ms timer
 * pushes into the plot only while running. A separate 20 ms timer repaints the plot widget. The
 * board library is set up in the constructor and cleaned up in the destructor, after the workers
 * have been waited for.
 */
#include "MainWindow.h"

#include "About.h"
#include "Format.h"
#include "SpeedTest.h"
#include "ui_MainWindow.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

#include <exception>

namespace {

// An input the form refuses; only ever thrown and caught inside startTest.
struct qerror {
    QString message;
};

constexpr int repaintMs = 20;
constexpr int sampleMs = 10;

// Reads the field as hex digits. A negative value becomes a huge unsigned one, so "-1" fails the
// 0xFFFF limit just as "10000" does.
uint32_t parseId(const QString& text, const char* message)
{
    bool ok = false;
    const int value = text.toInt(&ok, 16);
    if (!ok || static_cast<uint32_t>(value) > 0xFFFF)
        throw qerror{MainWindow::tr(message)};
    return static_cast<uint32_t>(value);
}

uint32_t parseField(const QString& text, const char* message)
{
    bool ok = false;
    const uint32_t value = parseNumber(text, &ok);
    if (!ok)
        throw qerror{MainWindow::tr(message)};
    return value;
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui_MainWindow>())
{
    // DevInfo and Status are registered before any worker exists, so the worker thread's signals
    // can queue them across to the controller.
    registerTestTypes();
    ui->setupUi(this);
    test = new SpeedTest(this);

    connect(test, &SpeedTest::info, this, [this](const DevInfo& info) { onInfo(info); });
    connect(test, &SpeedTest::error, this, [this](const QString& message) { onError(message); });
    connect(test, &SpeedTest::status, this, [this](const Status& status) { onStatus(status); });

    connect(ui->btnFileDlg, &QPushButton::clicked, this, [this] { chooseDesign(); });
    const std::pair<QPushButton*, const char*> presets[] = {{ui->btn2K, "2048"},
                                                           {ui->btn8K, "8192"},
                                                           {ui->btn64K, "65536"},
                                                           {ui->btn256K, "262144"},
                                                           {ui->btn1M, "0x100000"}};
    for (const auto& [button, text] : presets)
        connect(button, &QPushButton::clicked, this,
                [this, text = QString::fromLatin1(text)] { ui->txtBlockSize->setText(text); });
    const std::pair<QRadioButton*, int32_t> resolutions[] = {
        {ui->x1, 1}, {ui->x4, 4}, {ui->x16, 16}, {ui->x64, 64}};
    for (const auto& [button, resolution] : resolutions)
        connect(button, &QRadioButton::clicked, this,
                [this, resolution = resolution] { plot.resolution = resolution; });
    connect(ui->btnStart, &QPushButton::clicked, this, [this] { startTest(); });
    connect(ui->btnAbout, &QPushButton::clicked, this, [this] {
        About about(this);
        about.exec();
    });
    connect(ui->btnAboutQt, &QPushButton::clicked, this, [] { QApplication::aboutQt(); });

    auto* widget = new Widget(&plot, this);
    widget->setMinimumHeight(300);
    ui->graph->addWidget(widget);

    auto* repaintTimer = new QTimer(this);
    connect(repaintTimer, SIGNAL(timeout()), widget, SLOT(animate()));
    repaintTimer->start(repaintMs);
    auto* sampleTimer = new QTimer(this);
    // The worker reports at most once per 50 ms, so each reported speed is usually plotted several
    // times. Once stopped, the plot freezes on its last samples.
    connect(sampleTimer, &QTimer::timeout, this, [this] {
        if (running)
            plot.addSample(lastSample);
    });
    sampleTimer->start(sampleMs);

    try {
        orvex::init();
        orvex::setLogLevel(1);
    } catch (const std::exception& failure) {
        // No worker exists yet, so stopTest only resets the button text and the running flag
        // before the error is shown; the window still opens.
        stopTest();
        showError(QString::fromUtf8(failure.what()));
    }
}

MainWindow::~MainWindow()
{
    // Flags every worker still alive to abort and waits for each one, so no device is open when
    // cleanup runs.
    test->shutdown();
    ui.reset();
    try {
        orvex::cleanup();
    } catch (const std::exception&) {
        // Nothing is left to tell: the window is going away.
    }
}

void MainWindow::startTest()
{
    // A click while running stops the run; the button reads Stop meanwhile.
    if (running) {
        stopTest();
        return;
    }
    // Cleared so the sample timer never feeds the previous run's speed once running is set again.
    lastSample = 0.0;
    TestParams params;
    try {
        params.vid = static_cast<int32_t>(parseId(ui->txtVID->text(), "Invalid VID."));
        params.pid = static_cast<int32_t>(parseId(ui->txtPID->text(), "Invalid PID."));
        params.design = ui->txtDesign->text().toUtf8().toStdString();
        // With no design file the user may still go on and have the FPGA only reset. Answering No
        // leaves with neither a message nor a run.
        if (params.design.empty() &&
            QMessageBox::question(this, tr("Question"), tr("Skip FPGA programming (just reset FPGA) ?"),
                                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        params.address = parseField(ui->txtAddr->text(), "Invalid address.");
        params.size = parseField(ui->txtSize->text(), "Invalid size.");
        params.blockSize = parseField(ui->txtBlockSize->text(), "Invalid block size.");
        params.constAddress = ui->chkConstAddress->isChecked();
        params.input = ui->chkInput->isChecked();
        params.output = ui->chkOutput->isChecked();
        params.verify = ui->chkVerify->isChecked();
        // The size checks below and the worker need at least one byte per transfer.
        if (params.blockSize == 0)
            throw qerror{tr("'Transfer block size' must not be 0.")};
        if (params.blockSize > maxBlockSize)
            throw qerror{tr("'Transfer block size' must not be larger than 0xFFFFFF.")};
        if (params.size < params.blockSize)
            throw qerror{tr("'Transfer block size'' must be smaller than or equal to 'Area size'.")};
        // The worker returns its offset to the start only when it equals the size exactly, so size
        // 0x30000 with block 0x20000 is refused.
        if (params.size % params.blockSize != 0)
            throw qerror{tr("'Area size must be a multiple of 'Transfer block size'.")};
        if (!params.input && !params.output)
            throw qerror{tr("Input, Output or both must be selected.")};
        if (params.verify && !(params.input && params.output))
            throw qerror{tr("Verify only useful if 'Input' <b>and</b> 'Output'' are active.")};
    } catch (const qerror& refused) {
        showError(refused.message);
        return;
    }
    const std::pair<QRadioButton*, int32_t> patterns[] = {{ui->rdoRandom, Pattern::random},
                                                          {ui->rdoZero, Pattern::zero},
                                                          {ui->rdoOne, Pattern::one},
                                                          {ui->rdoZeroOne, Pattern::zeroOne}};
    // A later checked button overrides an earlier one; with none checked, pattern keeps its
    // TestParams default.
    for (const auto& [button, pattern] : patterns)
        if (button->isChecked())
            params.pattern = pattern;

    // start abandons any earlier worker first. plot.reset restarts the warm-up, so the new run's
    // first samples are dropped.
    if (test->start(params)) {
        ui->btnStart->setText(tr("Stop"));
        plot.reset();
        running = true;
    }
}

void MainWindow::stopTest()
{
    // Only flags the worker to abort and forgets it, without waiting for it to end.
    test->stop();
    ui->btnStart->setText(tr("Start"));
    running = false;
}

// Every slot is filled in one step: a board's text may itself hold "%1".
void MainWindow::onInfo(const DevInfo& info)
{
    const auto hex4 = [](int32_t id) { return QString::number(id, 16).rightJustified(4, QLatin1Char('0')); };
    ui->lblInfo->setText(tr("Serial: %1 | UserId: %2")
                             .arg(QString::fromUtf8(info.serial.c_str()), QString::fromUtf8(info.userId.c_str())));
    ui->lblInfo2->setText(tr("Derivate: %1 | V:P: %2:%3 | Firmware: %4")
                              .arg(QString::fromUtf8(info.derivate.c_str()), hex4(info.vid), hex4(info.pid),
                                   QString::fromStdString(info.firmware.toString())));
}

void MainWindow::onStatus(const Status& status)
{
    lastSample = status.sample;
    // Minimum and maximum appear only once the worker marks the status valid after its warm-up.
    if (status.valid)
        ui->lblCurrentSpeed->setText(QStringLiteral("%1B/s, (min: %2B/s, max: %3B/s)")
                                         .arg(formatPrefixed(status.current, 3), formatPrefixed(status.min, 3),
                                              formatPrefixed(status.max, 3)));
    else
        ui->lblCurrentSpeed->setText(QStringLiteral("%1B/s").arg(formatPrefixed(status.current, 3)));
    // With 3145728 bytes after 75 seconds this reads "3.000 MB, 00:01:15" in an English locale.
    ui->lblAmount->setText(
        QStringLiteral("%1B, %2").arg(formatPrefixed(status.bytes, 3), formatElapsed(status.seconds)));
}

void MainWindow::onError(const QString& message)
{
    stopTest();
    showError(message);
}

void MainWindow::chooseDesign()
{
    // Cancelling the dialog returns an empty name and clears the field, so the next start asks
    // whether to skip programming.
    ui->txtDesign->setText(
        QFileDialog::getOpenFileName(this, tr("Select design file"), QString(), tr("FPGA bin files (*.bin)")));
}

void MainWindow::showError(const QString& message)
{
    QMessageBox::critical(this, tr("Error"), message, QMessageBox::Ok);
}
