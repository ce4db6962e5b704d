// The main window's flash commands and design converter, driven as a user would against an
// in-process simulated host: questions, refusals, the window while a worker runs, and after.
#include <SimHost.h>

#include "MainWindow.h"
#include "HostState.h"
#include "ModalDriver.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

namespace {

// The order of these nine names matters: enabledActions() walks this list in order, so a window
// with every action enabled compares equal to allActions itself.
const QStringList allActions{"actionConvertDesign", "actionAbout",          "actionAboutQt",
                             "actionOpenDevice",    "actionProgramFPGA",    "actionResetFPGA",
                             "actionFlashFPGADesign", "actionSetUserID",    "actionEraseFlash"};

// Answers the DeviceSelector dialog. It fills the PID field before pressing rescan, then selects
// row 0 and confirms with Ok, so the first board listed for that product id is opened.
ModalDriver::Answer chooseFirstBoard(const QString& pid)
{
    // pid is captured by value because the answer runs later from the driver, after the caller's
    // argument may be gone.
    return [pid](QWidget* selector) {
        selector->findChild<QLineEdit*>("txtPID")->setText(pid);
        selector->findChild<QPushButton*>("btnRescan")->click();
        selector->findChild<QListWidget*>("listDevices")->setCurrentRow(0);
        selector->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    };
}

// Answers a question box with the given key, as a user at the keyboard would.
ModalDriver::Answer pressOn(QStringList& boxes, Qt::Key key)
{
    // boxes is captured by reference, so the caller's list must outlive the driver. The title and
    // text are recorded before the key press because the press closes the box.
    return [&boxes, key](QWidget* widget) {
        // The cast holds only because callers register this answer under "QMessageBox".
        auto* box = static_cast<QMessageBox*>(widget);
        boxes << box->windowTitle() + ": " + box->text();
        QTest::keyClick(box, key);
    };
}

}  // namespace

// Each test builds a fresh simulated host and main window, and cleanup() tears both down. Dialogs
// are answered by a ModalDriver in the order they are queued, and any dialog the driver did not
// expect fails the test.
class FlashCommandsTest : public QObject {
    Q_OBJECT

private:
    // What the window showed while the box that ends a flash run was up.
    struct EndOfRun {
        // Written as "title: text", the same form pressOn records.
        QString box;
        QStringList enabledActions;
        QString task;
        // A value of -1 means the answer never ran.
        int maximum = -1;
        int value = -1;
    };

    QAction* action(const QString& name) { return window->findChild<QAction*>(name); }
    QProgressBar* progressBar() { return window->findChild<QProgressBar*>("progressBar"); }
    // findChild returns null when the name is absent, so a renamed widget crashes here rather than
    // failing a comparison.
    QString task() { return window->findChild<QLabel*>("lblTask")->text(); }

    // Keeps the order of allActions, so the result can be compared directly with allActions or
    // with an empty list.
    QStringList enabledActions()
    {
        QStringList enabled;
        for (const QString& name : allActions)
            if (action(name)->isEnabled())
                enabled << name;
        return enabled;
    }

    // The window is destroyed before the host is replaced, so it never outlives the host it talks
    // to. The device is then opened through the selector, filtered by pid.
    void start(const std::string& board, const QString& pid = "7e41")
    {
        window.reset();
        host.emplace(std::vector<std::string>{board});
        window.emplace();
        window->show();
        ModalDriver driver;
        driver.then("DeviceSelector", chooseFirstBoard(pid));
        run("actionOpenDevice", driver);
    }

    // Runs a user action; the driver must have answered every dialog it expected, and no other.
    void run(const QString& actionName, ModalDriver& driver)
    {
        // trigger() returns once the slot returns, and modal dialogs are answered inside it. The
        // driver must then report finished within 60 s before it is stopped, and it must have seen
        // no unexpected dialog.
        action(actionName)->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(driver.finished(), 60000);
        driver.stop();
        QCOMPARE(driver.unexpected, QStringList());
    }

    // The box that ends the run, answered Ok once the window's state has been noted.
    ModalDriver::Answer noteEndOfRun(EndOfRun& seen)
    {
        // seen is captured by reference and must outlive the driver. The window's state is read
        // while the box is still open, before Ok lets the window restore itself.
        return [this, &seen](QWidget* widget) {
            auto* box = static_cast<QMessageBox*>(widget);
            seen = {box->windowTitle() + ": " + box->text(), enabledActions(), task(), progressBar()->maximum(),
                    progressBar()->value()};
            box->button(QMessageBox::Ok)->click();
        };
    }

    // The state after a run has ended and its box is closed: every action enabled, and the bar
    // back at 0 within 0..100 with no task text.
    void checkBoardOpenState()
    {
        QCOMPARE(enabledActions(), allActions);
        QCOMPARE(progressBar()->minimum(), 0);
        QCOMPARE(progressBar()->maximum(), 100);
        QCOMPARE(progressBar()->value(), 0);
        QCOMPARE(task(), QString());
    }

    // Byte i is i*13 + seed*101 + 5, truncated to char. With seed 0, byte 1 is 18. Seeds that
    // differ by one differ by 101 at every offset, so two seeds never share a byte at the same
    // position.
    static QByteArray design(int size, int seed = 0)
    {
        QByteArray bytes(size, '\0');
        for (int i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 13 + seed * 101 + 5);
        return bytes;
    }

    // Truncate makes a reused name replace the earlier content.
    QString writeFile(const QString& name, const QByteArray& content)
    {
        const QString path = folder.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
        return path;
    }

    // Returns "flash-loader" when the host's list mentions the loader design, otherwise the whole
    // list, so a failed check prints what the board runs.
    std::string fpga()
    {
        const std::string list = host->control("list");
        return list.find("flash-loader") != std::string::npos ? "flash-loader" : list;
    }

    // These are held in optionals so tests choose when each is built and destroyed; cleanup()
    // resets the window first.
    std::optional<simhost::testing::SimHost> host;
    std::optional<MainWindow> window;
    QTemporaryDir folder;

private slots:
    // The flash writer's "rdata.bin" dump then lands in the temporary folder.
    void initTestCase() { QVERIFY(QDir::setCurrent(folder.path())); }  // "rdata.bin" lands here

    // The window goes before the host, the same order start() uses.
    void cleanup()
    {
        window.reset();
        host.reset();
    }

    // Flashes the file through the window; answer goes to "Erase flash first ?".
    EndOfRun flashFile(const QString& path, Qt::Key answer)
    {
        // caption, questions and end are filled by the driver's answers, which run inside the
        // event loops spun below.
        QString caption;
        QStringList questions;
        EndOfRun end;
        ModalDriver driver;
        // The run shows three dialogs in this order: the file dialog, the erase question, and the
        // box that ends the run.
        driver
            .then("QFileDialog",
                  [&](QWidget* dialog) {
                      // The title and filters are recorded before chooseFile answers the dialog.
                      caption = dialog->windowTitle() + " | " +
                                static_cast<QFileDialog*>(dialog)->nameFilters().join(";");
                      chooseFile(path)(dialog);
                  })
            .then("QMessageBox", pressOn(questions, answer))
            .then("QMessageBox", noteEndOfRun(end));
        action("actionFlashFPGADesign")->trigger();
        // The slot has returned with the worker started; its end comes through the event loop.
        [&] { QCOMPARE(enabledActions(), QStringList()); }();
        [&] {
            // The worker's end and the final box arrive through the event loop that this wait
            // spins.
            QTRY_VERIFY_WITH_TIMEOUT(driver.finished(), 60000);
            QCOMPARE(driver.unexpected, QStringList());
            QCOMPARE(caption, QStringLiteral("Select FPGA design | FPGA files (*.bin)"));
            QCOMPARE(questions, QStringList{"Question: Erase flash first ?"});
        }();
        return end;
    }

    void eraseAnsweredYes()
    {
        start("serial=A");
        // A design is written first, so the erase has bytes to clear.
        const EndOfRun written = flashFile(writeFile("design.bin", design(100)), Qt::Key_Y);
        QCOMPARE(written.box, QStringLiteral("Info: Flash written."));
        QCOMPARE(flashBytes(*host, 0, 100), design(100));

        QStringList questions;
        EndOfRun end;
        ModalDriver driver;
        driver.then("QMessageBox", pressOn(questions, Qt::Key_Y)).then("QMessageBox", noteEndOfRun(end));
        action("actionEraseFlash")->trigger();
        // Checked right after trigger(): the worker has started, so every action is disabled.
        QCOMPARE(enabledActions(), QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(driver.finished(), 60000);
        QCOMPARE(driver.unexpected, QStringList());

        QCOMPARE(questions, QStringList{"Question: Really erase flash ?"});
        QCOMPARE(end.box, QStringLiteral("Info: Flash erased."));
        QCOMPARE(end.enabledActions, QStringList());  // until the box is closed
        QCOMPARE(end.task, QString());
        // The erase covers 150 sectors reported as steps 0..149. 0x960000 is 150 × 0x10000 bytes.
        QCOMPARE(end.maximum, 149);
        QCOMPARE(end.value, 149);
        checkBoardOpenState();
        QCOMPARE(flashBytes(*host, 0, 0x960000), QByteArray(0x960000, '\xFF'));
        // Retried because the worker thread is deleted after the end box, not synchronously.
        QTRY_COMPARE(window->findChildren<QThread*>().size(), 0);  // the worker deleted itself
    }

    void eraseNotWanted_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("No") << int(Qt::Key_N);
        QTest::newRow("Escape") << int(Qt::Key_Escape);
    }

    void eraseNotWanted()
    {
        QFETCH(int, key);
        start("serial=A");
        QStringList questions;
        ModalDriver driver;
        driver.then("QMessageBox", pressOn(questions, Qt::Key(key)));
        run("actionEraseFlash", driver);
        QCOMPARE(questions, QStringList{"Question: Really erase flash ?"});
        // The short wait gives any posted work the chance to act before the window and board are
        // checked.
        QTest::qWait(50);
        QCOMPARE(enabledActions(), allActions);
        // The loader design was never programmed, so the board keeps its own design.
        QVERIFY(fpga() != "flash-loader");
        QCOMPARE(window->findChildren<QThread*>().size(), 0);
    }

    void flashDesignErasingFirst()
    {
        start("serial=A");
        // 3*8192+100 = 24676 bytes, written in 8192-byte chunks starting at 0, 8192, 16384 and
        // 24576.
        const EndOfRun first = flashFile(writeFile("first.bin", design(3 * 8192 + 100, 1)), Qt::Key_Y);
        QCOMPARE(first.box, QStringLiteral("Info: Flash written."));
        const EndOfRun end = flashFile(writeFile("design.bin", design(3 * 8192 + 100, 2)), Qt::Key_Y);
        QCOMPARE(end.box, QStringLiteral("Info: Flash written."));
        QCOMPARE(end.enabledActions, QStringList());
        QCOMPARE(end.task, QString());
        QCOMPARE(end.maximum, 3 * 8192 + 100);
        // 24576 is 3*8192, the start of the fourth and last chunk.
        QCOMPARE(end.value, 3 * 8192);  // the start of the last chunk
        checkBoardOpenState();
        // The two seeds differ at every byte. Without the erase, programming over seed 1's bytes
        // would not leave seed 2's bytes everywhere.
        QCOMPARE(flashBytes(*host, 0, 3 * 8192 + 100), design(3 * 8192 + 100, 2));
    }

    // No, or Escape, writes onto the flash as it is: over an earlier design, the read-back differs.
    void flashDesignWithoutErasing_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("No") << int(Qt::Key_N);
        QTest::newRow("Escape") << int(Qt::Key_Escape);
    }

    void flashDesignWithoutErasing()
    {
        QFETCH(int, key);
        start("serial=A");
        // Removed first, so the size check below reads only this run's dump.
        QFile::remove("rdata.bin");
        // The first write succeeds without an erase because the fresh board's flash is already
        // erased.
        QCOMPARE(flashFile(writeFile("first.bin", design(1000, 1)), Qt::Key(key)).box,
                 QStringLiteral("Info: Flash written."));  // the fresh board's flash is erased
        const EndOfRun end = flashFile(writeFile("design.bin", design(1000, 2)), Qt::Key(key));
        QCOMPARE(end.box, QStringLiteral("Error: Written data not consistent with data read back from flash."));
        QCOMPARE(end.enabledActions, QStringList());
        checkBoardOpenState();
        // The read-back dump has the design's size of 1000 bytes.
        QCOMPARE(QFileInfo("rdata.bin").size(), qint64(1000));
    }

    void cancelledFileDialogDoesNothing()
    {
        start("serial=A");
        ModalDriver driver;
        driver.then("QFileDialog", chooseFile({}));
        run("actionFlashFPGADesign", driver);
        // Gives posted work time to run before checking that nothing changed.
        QTest::qWait(50);
        QCOMPARE(enabledActions(), allActions);
        QVERIFY(fpga() != "flash-loader");
    }

    // Refused after the file dialog, before the erase question and before the loader design
    // replaces the board's design.
    void designLargerThanTheFlashLeavesTheBoardAlone()
    {
        start("serial=A");
        // One byte more than the 9830400 (0x960000) bytes the error names.
        const QString path = writeFile("large.bin", QByteArray(9830401, 'x'));
        const std::string before = host->control("list");
        QStringList boxes;
        ModalDriver driver;
        driver.then("QFileDialog", chooseFile(path)).then("QMessageBox", pressOn(boxes, Qt::Key_Escape));
        run("actionFlashFPGADesign", driver);
        QCOMPARE(boxes, QStringList{"Error: Design too large for the flash: 9830401 bytes, at most 9830400 bytes fit."});
        // An unchanged list shows that the board's design was not replaced by the loader.
        QCOMPARE(host->control("list"), before);
        QCOMPARE(enabledActions(), allActions);
        QCOMPARE(window->findChildren<QThread*>().size(), 0);
    }

    void unsupportedBoard_data()
    {
        QTest::addColumn<QString>("actionName");
        QTest::newRow("erase") << "actionEraseFlash";
        QTest::newRow("flash design, before the file dialog") << "actionFlashFPGADesign";
    }

    void unsupportedBoard()
    {
        QFETCH(QString, actionName);
        // Opens a board with product id 7e42, which the flash commands refuse before any other
        // dialog.
        start("2a9d:7e42,serial=B", "7e42");
        ModalDriver driver;
        driver.thenBox();
        run(actionName, driver);
        QCOMPARE(driver.boxes, QStringList{"Error: Device type not supported (yet)."});
        QCOMPARE(enabledActions(), allActions);
    }

    void failedPreparation_data()
    {
        QTest::addColumn<QString>("actionName");
        QTest::newRow("erase") << "actionEraseFlash";
        QTest::newRow("flash design") << "actionFlashFPGADesign";
    }

    void failedPreparation()
    {
        QFETCH(QString, actionName);
        start("serial=A");
        // Makes the host fail pipe writes, so the run ends with the preparation error.
        host->control("fault WritePipe error=31");
        const QString path = writeFile("design.bin", QByteArray(100, 'x'));
        ModalDriver driver;
        // Flashing asks for a file and then the erase question, while erasing asks only its
        // question. Both end with the error box queued next.
        if (actionName == "actionFlashFPGADesign")
            driver.then("QFileDialog", chooseFile(path)).thenBox(QMessageBox::Yes);
        else
            driver.thenBox(QMessageBox::Yes);
        driver.thenBox();
        run(actionName, driver);
        QCOMPARE(driver.boxes.last(), QStringLiteral("Error: Failed to prepare device for flashing."));
        QTest::qWait(50);
        QCOMPARE(enabledActions(), allActions);
        QCOMPARE(window->findChildren<QThread*>().size(), 0);
    }

    // The window refuses to close while the flash runs, and closes once it has ended.
    void closeWaitsForTheFlash()
    {
        start("serial=A");
        // At 10 ms for each of the 150 sectors the run lasts long enough for the close attempt
        // below to land while the worker runs.
        host->control("set erase-ms=10");  // 1.5 s of erasing
        QStringList questions;
        EndOfRun end;
        ModalDriver driver;
        driver.then("QMessageBox", pressOn(questions, Qt::Key_Y));
        // run() returns once the question is answered; the erase keeps going in the worker.
        run("actionEraseFlash", driver);

        ModalDriver refusal;
        refusal.thenBox();
        // close() returns false and shows an Info box, which the refusal driver answers inside
        // this call.
        QVERIFY(!window->close());
        QVERIFY(refusal.finished());
        QVERIFY(window->isVisible());
        QCOMPARE(refusal.boxes.size(), 1);
        QVERIFY(refusal.boxes[0].startsWith("Info: "));

        ModalDriver ending;
        ending.then("QMessageBox", noteEndOfRun(end));
        // Waits for the worker's end box. Only after this does close() succeed.
        QTRY_VERIFY_WITH_TIMEOUT(ending.finished(), 60000);
        QCOMPARE(end.box, QStringLiteral("Info: Flash erased."));
        QVERIFY(window->close());
    }

    void convertDesignOpensTheConverter()
    {
        // A host with no boards: the converter needs no open device.
        host.emplace(std::vector<std::string>{});
        window.emplace();
        window->show();
        QString title;
        ModalDriver driver;
        driver.then("DesignConverter", [&](QWidget* dialog) {
            title = dialog->windowTitle();
            dialog->findChild<QPushButton*>("btnClose")->click();
        });
        run("actionConvertDesign", driver);
        QCOMPARE(title, QStringLiteral("Convert design to source code"));
        // Closing the converter leaves no dialog child behind.
        QCOMPARE(window->findChildren<QDialog*>().size(), 0);
    }
};

QTEST_MAIN(FlashCommandsTest)
#include "FlashCommandsTest.moc"
