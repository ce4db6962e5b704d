// The main window driven as a user would, against an in-process simulated host.
#include <SimHost.h>

#include "About.h"
#include "MainWindow.h"
#include "HostState.h"
#include "ModalDriver.h"

#include "Binding.h"


#include <QAction>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QToolBar>
#include <QtTest>

#include <fstream>
#include <optional>
#include <sstream>

namespace {

// The value labels in the order labels() reads them, so each expected list runs user id, serial,
// derivate, vid:pid, firmware.
const QStringList valueLabels{"lblUserId", "lblSerial", "lblDerivate", "lblVidPid", "lblFirmware"};
// The actions that need an open board; boardActionsEnabled insists that all of them share one
// enabled state.
const QStringList boardActions{"actionProgramFPGA", "actionResetFPGA", "actionFlashFPGADesign",
                               "actionSetUserID", "actionEraseFlash"};

// The library's own text: the message, then "[<source path>:<line>]".
QRegularExpression libraryText(const QString& message, const QString& file)
{
    // Anchored at both ends: "Error: ", the escaped message, then a bracketed path under
    // baseapi/src/ with the given stem, ".cpp" and any line number. For example, ("Invalid
    // handle.", "orvex") matches "Error: Invalid handle. [baseapi/src/orvex.cpp:12]". The file
    // stem goes in unescaped, so its characters act as pattern syntax.
    return QRegularExpression("^Error: " + QRegularExpression::escape(message) +
                              R"( \[baseapi/src/)" + file + R"(\.cpp:[0-9]+\]$)");
}

// Chooses the given row in the device selector, after typing other ids when asked to.
ModalDriver::Answer chooseRow(int row, const QString& vid = {}, const QString& pid = {})
{
    // Captures by value, because the answer runs later, on the driver's turn of the event loop,
    // after the caller's arguments are gone.
    return [=](QWidget* widget) {
        // Ids are typed only when vid is given; a pid without a vid is ignored.
        if (!vid.isEmpty()) {
            widget->findChild<QLineEdit*>("txtVID")->setText(vid);
            widget->findChild<QLineEdit*>("txtPID")->setText(pid);
            // The rescan refills the list for the typed ids, so row indexes the rescanned list,
            // not the first one.
            widget->findChild<QPushButton*>("btnRescan")->click();
        }
        widget->findChild<QListWidget*>("listDevices")->setCurrentRow(row);
        // Clicking Ok goes through the button box as a user would, instead of calling accept
        // directly.
        widget->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    };
}

// Sets the text even when cancelling, so a cancelled answer also shows that typed text is not
// applied.
ModalDriver::Answer typeUserId(const QString& text, bool ok = true)
{
    return [=](QWidget* widget) {
        // The cast relies on the driver having already checked the widget's class against
        // then("QInputDialog").
        auto* dialog = static_cast<QInputDialog*>(widget);
        dialog->setTextValue(text);
        ok ? dialog->accept() : dialog->reject();
    };
}

// A small design file that the board takes as its example design.
QString writeDesign(const QTemporaryDir& folder)
{
    // 4096 bytes of 0xFF with 8 bytes swapped in at offset 48 (the four given bytes, then four
    // letters); replacing 8 by 8 keeps the size at 4096.
    std::string design(4096, '\xFF');
    design.replace(48, 8, "\xAA\x99\x55\x66" "EXDS");
    // A name with a non-ASCII letter, so the path has to survive the file dialog and the program
    // step beyond plain ASCII.
    const QString path = folder.filePath(QStringLiteral("d\u00e9sign.bin"));
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // handed back.
    std::ofstream(path.toUtf8().toStdString(), std::ios::binary) << design;
    return path;
}

}  // namespace

// QtTest runs initTestCase, then each private slot in turn, with cleanup after each one; every
// test builds its own host and window.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // Optional, so each test can build both in place and cleanup can destroy them in a fixed
    // order.
    std::optional<simhost::testing::SimHost> host;
    std::optional<MainWindow> window;

    void start(std::vector<std::string> boards)
    {
        // The old window goes before its host is replaced, and the new window is built only once
        // the new host exists.
        window.reset();
        // Each string describes one board as comma-separated key=value settings, such as
        // "serial=B,userid=second,fw=2.7,derivate-text=Other".
        host.emplace(std::move(boards));
        window.emplace();
        window->show();
    }

    QAction* action(const QString& name) { return window->findChild<QAction*>(name); }
    QString label(const QString& name) { return window->findChild<QLabel*>(name)->text(); }

    QStringList labels()
    {
        QStringList texts;
        for (const QString& name : valueLabels)
            texts << label(name);
        return texts;
    }

    bool boardActionsEnabled()
    {
        const bool first = action(boardActions[0])->isEnabled();
        for (const QString& name : boardActions)
            if (action(name)->isEnabled() != first)
                qFatal("board action %s differs from the others", qPrintable(name));
        return first;
    }

    // Runs a user action; the driver must have answered every dialog it expected, and no other.
    void run(const QString& actionName, ModalDriver& driver)
    {
        // Returns only after the action's modal dialogs have closed; the driver answers them from
        // its timer while their nested loops run.
        action(actionName)->trigger();
        // Stops this driver, so it cannot answer a dialog that belongs to the next action.
        driver.stop();
        QVERIFY2(driver.finished(), "an expected dialog never came");
        QCOMPARE(driver.unexpected, QStringList());
    }

    void openRow(int row, const QString& vid = {}, const QString& pid = {})
    {
        ModalDriver driver;
        driver.then("DeviceSelector", chooseRow(row, vid, pid));
        run("actionOpenDevice", driver);
    }

    std::string fpgaOf(const std::string& serial)
    {
        // The host answers with one line per board, each starting with its serial.
        std::istringstream lines(host->control("list"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(serial + " ", 0) == 0) {
                const std::string state = line.substr(0, line.rfind(" fw="));  // the firmware version ends the line
                // Keeps the last two blank-separated words: for a line ending in "none bitstream=0
                // fw=1.0", state ends in "none bitstream=0", the inner rfind finds the blank
                // before "none", and the result is "none bitstream=0".
                return state.substr(state.rfind(' ', state.rfind(' ') - 1) + 1);
            }
        // Sentinel for a serial the host does not list, so a comparison fails instead of matching
        // an empty string.
        return "missing";
    }

private slots:
    // The desktop's default font (Qt's generic Unix theme); the offscreen platform would take a
    // larger one, and the windows' sizes follow the font.
    void initTestCase() { QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9)); }

    void cleanup()
    {
        // The same order as start: window first, then host.
        window.reset();
        host.reset();
    }

    void formAsDocumented()
    {
        // A host with no boards, and a window that is not yet shown, so its size can be read
        // before the layout grows it.
        host.emplace();
        window.emplace();
        // The form's initial size; shown, the window grows to what its layout needs here.
        QCOMPARE(window->size(), QSize(546, 254));
        window->show();
        // Only the title's prefix is pinned; whatever follows the dash is not checked.
        QVERIFY(window->windowTitle().startsWith("Orvex Board Manager - "));
        QVERIFY(!window->windowIcon().isNull());
        QStringList toolBar;
        for (QAction* a : window->findChild<QToolBar*>("toolBar")->actions())
            toolBar << a->objectName();
        QCOMPARE(toolBar, QStringList({"actionOpenDevice", "actionProgramFPGA", "actionResetFPGA",
                                       "actionFlashFPGADesign", "actionEraseFlash", "actionSetUserID"}));
        QStringList menus;
        // Every menu-bar entry is a menu, flattened as "Title:" followed by its items' texts.
        for (QAction* menu : window->menuBar()->actions()) {
            menus << menu->text() + ":";
            for (QAction* a : menu->menu()->actions())
                menus << a->text();
        }
        QCOMPARE(menus, QStringList({"Tools:", "Convert FPGA file", "About:", "About", "About Qt"}));
        // Every action whose object name starts with "action" must have an icon; a failure names
        // the action.
        for (QAction* a : window->findChildren<QAction*>(QRegularExpression("^action")))
            QVERIFY2(!a->icon().isNull(), qPrintable(a->objectName()));
        QCOMPARE(labels(), QStringList({"-", "-", "-", "-", "-"}));
        // The text before any open is "Open device", while after a close it is "Open Device"; the
        // tests pin both as they are.
        QCOMPARE(action("actionOpenDevice")->text(), QString("Open device"));
        QVERIFY(!boardActionsEnabled());
        for (const char* name : {"actionOpenDevice", "actionConvertDesign", "actionAbout", "actionAboutQt"})
            QVERIFY(action(name)->isEnabled());
    }

    void opensTheChosenOfTwoBoardsAndClosesTheOther()
    {
        start({"serial=A,userid=first", "serial=B,userid=second,fw=2.7,derivate-text=Other"});
        ModalDriver driver;
        QStringList rows;
        // Runs on the event loop during run(), so rows is filled before run returns; the capture
        // is by reference for that reason.
        driver.then("DeviceSelector", [&](QWidget* selector) {
            auto* list = selector->findChild<QListWidget*>("listDevices");
            for (int i = 0; i < list->count(); ++i)
                rows << list->item(i)->text();
            // chooseRow returns an answer, which is called at once on the same selector.
            chooseRow(1)(selector);
        });
        run("actionOpenDevice", driver);
        QCOMPARE(rows, QStringList({"Serial: A - (UserId: first)", "Serial: B - (UserId: second)"}));
        // The firmware "2.7" given to the host shows as "2.7.0".
        QCOMPARE(labels(), QStringList({"second", "B", "Other", "2a9d:7e41", "2.7.0"}));
        QCOMPARE(action("actionOpenDevice")->text(), QString("Close Device"));
        QVERIFY(boardActionsEnabled());
        // Only the chosen board is held; the other one stays free.
        QCOMPARE(boardUse(*host, "A"), std::string("free"));
        QCOMPARE(boardUse(*host, "B"), std::string("in use"));

        // A close opens no dialog; a driver with no answers records and rejects any dialog that
        // does appear.
        ModalDriver none;
        run("actionOpenDevice", none);
        QCOMPARE(labels(), QStringList({"-", "-", "-", "-", "-"}));
        QCOMPARE(action("actionOpenDevice")->text(), QString("Open Device"));
        QVERIFY(!boardActionsEnabled());
        QCOMPARE(boardUse(*host, "B"), std::string("free"));
    }

    void vidPidShowsFourLowerCaseDigitsEach_data()
    {
        QTest::addColumn<QString>("board");
        QTest::addColumn<QString>("typedVid");
        QTest::addColumn<QString>("typedPid");
        QTest::addColumn<QString>("shown");
        // Typed as "1" and "ABCD", shown zero-padded to four digits and in lower case.
        QTest::newRow("leading zeros") << "0001:abcd" << "1" << "ABCD" << "0001:abcd";
        QTest::newRow("zero product") << "ffff:0000" << "FFFF" << "0" << "ffff:0000";
        // Empty typed ids mean chooseRow neither types nor rescans.
        QTest::newRow("default ids") << "2a9d:7e41" << "" << "" << "2a9d:7e41";
    }

    void vidPidShowsFourLowerCaseDigitsEach()
    {
        QFETCH(QString, board);
        QFETCH(QString, typedVid);
        QFETCH(QString, typedPid);
        QFETCH(QString, shown);
        // For example, "0001:abcd,serial=X".
        start({board.toStdString() + ",serial=X"});
        openRow(0, typedVid, typedPid);
        QCOMPARE(label("lblVidPid"), shown);
        QCOMPARE(label("lblSerial"), QString("X"));
    }

    void cancelledSelectorChangesNothing()
    {
        start({"serial=A"});
        ModalDriver driver;
        // Reject is the selector's Cancel.
        driver.then("DeviceSelector", [](QWidget* selector) { static_cast<QDialog*>(selector)->reject(); });
        run("actionOpenDevice", driver);
        QCOMPARE(labels(), QStringList({"-", "-", "-", "-", "-"}));
        QCOMPARE(action("actionOpenDevice")->text(), QString("Open device"));
        QVERIFY(!boardActionsEnabled());
        QCOMPARE(boardUse(*host, "A"), std::string("free"));
    }

    void programsTheFpgaFromTheChosenFile()
    {
        start({"serial=A"});
        openRow(0);
        QTemporaryDir folder;
        const QString path = writeDesign(folder);

        ModalDriver cancelled;
        cancelled.then("QFileDialog", [](QWidget* dialog) { static_cast<QFileDialog*>(dialog)->reject(); });
        // A cancelled file dialog leaves the FPGA as it was.
        run("actionProgramFPGA", cancelled);
        QCOMPARE(fpgaOf("A"), std::string("none bitstream=0"));

        ModalDriver chosen;
        QString caption;
        chosen.then("QFileDialog", [&](QWidget* widget) {
            auto* dialog = static_cast<QFileDialog*>(widget);
            caption = dialog->windowTitle() + " | " + dialog->nameFilters().join(";");
            // Types the full path into the name field and accepts, as a user would.
            typeIntoFileDialog(dialog, path);
        });
        run("actionProgramFPGA", chosen);
        QCOMPARE(caption, QString("Select FPGA design | FPGA files (*.bin)"));
        QCOMPARE(fpgaOf("A"), std::string("example bitstream=4112"));
    }

    void failingLibraryCallShowsTheLibraryText()
    {
        // Two boards, so the binding can open the second while the window holds the first.
        start({"serial=A", "serial=B"});
        openRow(0);
        ModalDriver none;
        // A first reset without a fault must pass with no box at all.
        run("actionResetFPGA", none);

        // The same failure through the binding on the other board gives the text to expect.
        const auto entries = orvex::enumerate(0x2a9d, 0x7e41);
        // The test expects one entry while the window holds board A.
        QCOMPARE(entries.size(), std::size_t(1));
        auto other = entries[0].openShared(true);
        // Arms the fault for the reference call made through the binding.
        host->control("fault ControlTransfer error=31");
        QString expected;
        try {
            other->resetFpga();
        } catch (const std::exception& failure) {
            // The window's box must show exactly "Error: " followed by the exception's text.
            expected = "Error: " + QString::fromUtf8(failure.what());
        }
        // Fails when no exception came, because expected would then stay empty.
        QVERIFY(expected.contains("System error"));

        // Armed again, so the window's reset meets the same failure as the reference call.
        host->control("fault ControlTransfer error=31");
        ModalDriver driver;
        driver.thenBox();
        run("actionResetFPGA", driver);
        QCOMPARE(driver.boxes, QStringList({expected}));
        // A failed call leaves the board open and its actions usable.
        QVERIFY(boardActionsEnabled());
    }

    void setsAndRemovesTheUserId()
    {
        start({"serial=A,userid=old"});
        openRow(0);
        QCOMPARE(label("lblUserId"), QString("old"));

        ModalDriver cancelled;
        // A cancelled prompt with text typed must leave the label alone.
        cancelled.then("QInputDialog", typeUserId("ignored", false));
        run("actionSetUserID", cancelled);
        QCOMPARE(label("lblUserId"), QString("old"));

        ModalDriver set;
        QString prompt;
        set.then("QInputDialog", [&](QWidget* widget) {
            auto* dialog = static_cast<QInputDialog*>(widget);
            prompt = dialog->windowTitle() + " | " + dialog->labelText() + " | " + dialog->textValue();
            typeUserId(QStringLiteral("Pr\u00fcfstand 7"))(widget);
        });
        run("actionSetUserID", set);
        // The prompt's title, label and initial text are pinned as shown; the initial text is
        // empty.
        QCOMPARE(prompt, QString("Define User ID, leave blank to remove. | Used ID: | "));
        QCOMPARE(label("lblUserId"), QStringLiteral("Pr\u00fcfstand 7"));

        ModalDriver tooLong;
        // 64 ASCII letters, one byte over the library's limit; the refusal comes as a box and the
        // label keeps its value.
        tooLong.then("QInputDialog", typeUserId(QString(64, 'u'))).thenBox();
        run("actionSetUserID", tooLong);
        // value(0) yields an empty string when no box came, so the match fails instead of
        // crashing; the failure message lists every box.
        QVERIFY2(libraryText("User id is limited to 63 bytes.", "fx3device").match(tooLong.boxes.value(0)).hasMatch(),
                 qPrintable(tooLong.boxes.join("\n")));
        QCOMPARE(label("lblUserId"), QStringLiteral("Pr\u00fcfstand 7"));

        ModalDriver removed;
        // An empty id removes the user id.
        removed.then("QInputDialog", typeUserId(""));
        run("actionSetUserID", removed);
        QCOMPARE(label("lblUserId"), QString());

        // The board keeps it: the selector lists it so after a close and reopen.
        ModalDriver none;
        // Closes, then reopens through the selector, to read the id back from the board.
        run("actionOpenDevice", none);
        openRow(0);
        QCOMPARE(label("lblUserId"), QString());
    }

    void failedCloseKeepsTheBoardUntilTheNextClose()
    {
        start({"serial=A"});
        openRow(0);
        orvex::cleanup();  // the library forgets the handle, so closing it fails
        ModalDriver driver;
        driver.thenBox();
        // Closing now fails with a box, and the window keeps the board as open.
        run("actionOpenDevice", driver);
        QVERIFY2(libraryText("Invalid handle.", "orvex").match(driver.boxes.value(0)).hasMatch(),
                 qPrintable(driver.boxes.join("\n")));
        QCOMPARE(action("actionOpenDevice")->text(), QString("Close Device"));
        QCOMPARE(label("lblSerial"), QString("A"));
        QVERIFY(boardActionsEnabled());

        ModalDriver none;
        // The second close succeeds and clears every label.
        run("actionOpenDevice", none);
        QCOMPARE(action("actionOpenDevice")->text(), QString("Open Device"));
        QCOMPARE(labels(), QStringList({"-", "-", "-", "-", "-"}));
    }

    void selectorFailureIsShownAndNothingOpens()
    {
        start({"serial=A"});
        // Enumeration fails, so the box comes first, then the selector opens with an empty list.
        host->control("fault ClassDevs error=8");
        ModalDriver driver;
        // The answers are chained, so the box must come before the selector.
        driver.thenBox().then("DeviceSelector", [](QWidget* selector) {
            QCOMPARE(selector->findChild<QListWidget*>("listDevices")->count(), 0);
            static_cast<QDialog*>(selector)->reject();
        });
        run("actionOpenDevice", driver);
        QVERIFY2(driver.boxes.value(0).startsWith("Error: Failure in enumeration"), qPrintable(driver.boxes.join("")));
        // Still the text from before any open.
        QCOMPARE(action("actionOpenDevice")->text(), QString("Open device"));
    }

    void aboutBoxShowsTheLoadedLibraryVersion()
    {
        start({});
        // Built with the window as its parent and never shown, so this is its size before any
        // layout runs.
        QCOMPARE(About(window.operator->()).size(), QSize(476, 157));  // before it is shown
        ModalDriver driver;
        QStringList seen;
        QImage logo;
        int width = 0;
        int textHeight = 0;
        // Reads the widgets, then clicks close; the checks after the click still read the same
        // widget. A QVERIFY in here leaves only this answer, and QtTest still records the failure.
        driver.then("About", [&](QWidget* about) {
            seen << about->windowTitle() << about->findChild<QLabel*>("label")->text()
                 << about->findChild<QLabel*>("label_3")->text() << about->findChild<QLabel*>("lblUV")->text();
            logo = about->findChild<QLabel*>("label_4")->pixmap(Qt::ReturnByValue).toImage();
            width = about->width();
            textHeight = about->findChild<QLayout*>("verticalLayout")->minimumSize().height();
            auto* close = about->findChild<QPushButton*>("pushButton");
            close->click();
            QVERIFY(!about->windowIcon().isNull());
            QVERIFY(about->findChild<QLabel*>("label_5")->openExternalLinks());
            QVERIFY(!close->icon().isNull());
        });
        run("actionAbout", driver);
        QCOMPARE(seen, QStringList({"About", "Orvex Board Manager 1.0", "Orvex Version:", "1.0.0"}));
        // The one logo of both programs, no taller than the text beside it: the text, not the
        // logo, sets the box's height.
        QVERIFY(!logo.isNull());
        // Converted to the label's image format, so a format difference alone cannot fail the
        // comparison.
        QCOMPARE(logo, QImage(ABOUT_LOGO).convertToFormat(logo.format()));
        QVERIFY2(logo.height() <= textHeight, qPrintable(QString("%1 > %2").arg(logo.height()).arg(textHeight)));
        QCOMPARE(width, 476);

        ModalDriver qt;
        // The About Qt box is a QMessageBox; it is accepted without noting its text.
        qt.then("QMessageBox", [](QWidget* box) { static_cast<QMessageBox*>(box)->accept(); });
        run("actionAboutQt", qt);
    }
};

// Creates the application and runs the test slots; the moc include is needed because Q_OBJECT sits
// in this .cpp file.
QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
