// The main window: its form, every input check with its message, and a run shown in its labels.
#include <DesignImage.h>
#include <Designs.h>
#include <SimHost.h>

#include "MainWindow.h"
#include "SpeedTest.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <fstream>
#include <optional>

namespace {

// Answers every modal message box with a button and keeps what the last one said.
class BoxAnswer : public QObject {
public:
    // Polls every 5 ms for the application's active modal widget and clicks a button on each
    // QMessageBox it finds. A box opened from a slot runs its own event loop, and that loop fires
    // this timer, so the modal exec() returns without a user. The poll runs for as long as this
    // object lives.
    explicit BoxAnswer(QMessageBox::StandardButton button) : button(button)
    {
        connect(&poll, &QTimer::timeout, this, [this] {
            // A modal dialog that is not a message box casts to null and is left alone, as is the
            // case where no modal widget is up.
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr)
                return;
            title = box->windowTitle();
            text = box->text();
            // Tests wait on this counter with QTRY_COMPARE, so a second box shows up as the count
            // moving from 1 to 2.
            ++boxes;
            // A box without the chosen button (an error after a question) gets its only one.
            QAbstractButton* answer = box->button(this->button);
            (answer != nullptr ? answer : box->buttons().value(0))->click();
        });
        // The short interval keeps each answered box from holding up the test.
        poll.start(5);
    }

    // The button a box gets when it has one; otherwise its first button is clicked.
    QMessageBox::StandardButton button;
    QTimer poll;
    // Title and text are overwritten by each box, so after a chain of boxes they hold the last
    // one.
    QString title;
    QString text;
    int boxes = 0;
};

// Looks up a descendant by object name and type. When none matches, qFatal ends the whole run, so
// a renamed or retyped widget fails loudly instead of being dereferenced as null.
template <typename T>
T* child(QWidget& window, const char* name)
{
    T* widget = window.findChild<T*>(QString::fromLatin1(name));
    if (widget == nullptr)
        qFatal("no widget %s", name);
    return widget;
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private:
    // The host sits in an optional so one test can emplace it with other settings and put the
    // default one back. initTestCase makes it and cleanupTestCase ends it.
    std::optional<simhost::testing::SimHost> host;
    // Holds the design file written in initTestCase, under a path that stays valid for every test.
    QTemporaryDir folder;
    QString design;

    QString label(MainWindow& window, const char* name) { return child<QLabel>(window, name)->text(); }
    QString startText(MainWindow& window) { return child<QPushButton>(window, "btnStart")->text(); }

    // Clicks Start and answers every box with button; returns the last box's text.
    BoxAnswer* clickStart(MainWindow& window, QMessageBox::StandardButton button)
    {
        // The answerer must exist before the click. A message box shown from the click's slot
        // blocks inside mouseClick until it is answered. Parenting the answerer to the window
        // deletes it along with the window.
        auto* answer = new BoxAnswer(button);
        answer->setParent(&window);
        QTest::mouseClick(child<QPushButton>(window, "btnStart"), Qt::LeftButton);
        // Callers read boxes, title and text from the returned object, usually after a QTRY_ wait.
        return answer;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The desktop's default font (Qt's generic Unix theme); the offscreen platform would take
        // a larger one, and the windows' sizes follow the font.
        QApplication::setFont(QFont(QStringLiteral("Sans Serif"), 9));
        // Every window made later talks to this default host unless a test replaces it.
        host.emplace();
        QVERIFY(folder.isValid());
        design = folder.filePath(QStringLiteral("exdes.bin"));
        // The image is written as raw bytes to exdes.bin, so that runs needing a working design
        // can point txtDesign at this path.
        const auto image = simhost::makeDesignImage(simhost::designs::exampleDesignWord, 4096);
        std::ofstream(design.toStdString(), std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // With the C locale, the numbers in the labels use a point, as the expected strings do.
        QLocale::setDefault(QLocale::c());
    }

    // Ends the host once every test has run.
    void cleanupTestCase() { host.reset(); }

    void freshWindowShowsTheDefaults()
    {
        MainWindow window;
        // This size holds only with the font set in initTestCase, since the window's size follows
        // the font.
        QCOMPARE(window.size(), QSize(883, 682));
        QVERIFY(window.windowTitle().startsWith(QStringLiteral("Orvex Performance Monitor - ")));
        // The prefix is 28 characters long, so a longer title means some text follows the dash.
        QVERIFY(window.windowTitle().size() > 28);
        for (const char* name : {"rdoRandom", "x1"})
            QVERIFY2(child<QRadioButton>(window, name)->isChecked(), name);
        for (const char* name : {"chkInput", "chkOutput"})
            QVERIFY2(child<QCheckBox>(window, name)->isChecked(), name);
        for (const char* name : {"chkVerify", "chkConstAddress"})
            QVERIFY2(!child<QCheckBox>(window, name)->isChecked(), name);
        QCOMPARE(child<QLineEdit>(window, "txtDesign")->text(), QStringLiteral("./orvex_exdes_top.bin"));
        QCOMPARE(child<QLineEdit>(window, "txtVID")->text(), QStringLiteral("2a9d"));
        QCOMPARE(child<QLineEdit>(window, "txtBlockSize")->text(), QStringLiteral("0x00010000"));
        for (const char* name : {"txtVID", "txtPID", "txtDesign", "txtAddr", "txtSize", "txtBlockSize"}) {
            auto* edit = child<QLineEdit>(window, name);
            QCOMPARE(edit->alignment(), Qt::AlignCenter);
            // Only txtPID and txtSize are frameless. The inequality checks both ways: these two
            // have no frame and every other edit has one.
            const bool frameless = qstrcmp(name, "txtPID") == 0 || qstrcmp(name, "txtSize") == 0;
            QVERIFY2(edit->hasFrame() != frameless, name);
        }
        for (const char* name : {"lblInfo", "lblInfo2", "lblCurrentSpeed", "lblAmount"}) {
            QCOMPARE(child<QLabel>(window, name)->alignment(), Qt::AlignCenter);
            QVERIFY(label(window, name).isEmpty());
        }
        QVERIFY(!child<QLabel>(window, "lblInfo")->font().bold());
        QVERIFY(child<QLabel>(window, "lblAmount")->font().bold());
        QCOMPARE(startText(window), QStringLiteral("Start"));
        QVERIFY(!window.windowIcon().isNull());
        QVERIFY(!child<QPushButton>(window, "btnStart")->icon().isNull());
    }

    void patternAndResolutionChoicesAreSeparate()
    {
        MainWindow window;
        // Choosing a pattern leaves the resolution choice alone, and the reverse is checked below,
        // so the two are separate exclusive groups.
        QTest::mouseClick(child<QRadioButton>(window, "rdoZero"), Qt::LeftButton);
        QVERIFY(!child<QRadioButton>(window, "rdoRandom")->isChecked());
        QVERIFY(child<QRadioButton>(window, "x1")->isChecked());
        QTest::mouseClick(child<QRadioButton>(window, "x16"), Qt::LeftButton);
        QVERIFY(!child<QRadioButton>(window, "x1")->isChecked());
        QVERIFY(child<QRadioButton>(window, "rdoZero")->isChecked());
    }

    void presetButtonsOnlySetTheBlockSize_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("text");
        // The smaller presets are written in decimal and 1M in hex; the exact text is compared.
        QTest::newRow("2K") << "btn2K" << "2048";
        QTest::newRow("8K") << "btn8K" << "8192";
        QTest::newRow("64K") << "btn64K" << "65536";
        QTest::newRow("256K") << "btn256K" << "262144";
        QTest::newRow("1M") << "btn1M" << "0x100000";
    }

    void presetButtonsOnlySetTheBlockSize()
    {
        QFETCH(QString, button);
        QFETCH(QString, text);
        MainWindow window;
        QTest::mouseClick(child<QPushButton>(window, qPrintable(button)), Qt::LeftButton);
        QCOMPARE(child<QLineEdit>(window, "txtBlockSize")->text(), text);
        // The area size keeps its default, so the presets change the block size only.
        QCOMPARE(child<QLineEdit>(window, "txtSize")->text(), QStringLiteral("0x00010000"));
    }

    // Each row sets one or two fields. In a two-field row the first field fails an earlier check
    // than the second, so the expected message shows which check runs first.
    void inputChecks_data()
    {
        QTest::addColumn<QString>("field");  // object name of the widget to change
        QTest::addColumn<QString>("value");  // text, or "on"/"off" for a check box
        QTest::addColumn<QString>("field2");
        QTest::addColumn<QString>("value2");
        QTest::addColumn<QString>("message");

        const QString vid = QStringLiteral("Invalid VID.");
        const QString pid = QStringLiteral("Invalid PID.");
        const QString address = QStringLiteral("Invalid address.");
        const QString size = QStringLiteral("Invalid size.");
        const QString block = QStringLiteral("Invalid block size.");
        const QString larger = QStringLiteral("'Transfer block size'' must be smaller than or equal to 'Area size'.");
        const QString multiple = QStringLiteral("'Area size must be a multiple of 'Transfer block size'.");
        const QString direction = QStringLiteral("Input, Output or both must be selected.");
        const QString verify = QStringLiteral("Verify only useful if 'Input' <b>and</b> 'Output'' are active.");

        QTest::newRow("VID too large") << "txtVID" << "10000" << "" << "" << vid;
        QTest::newRow("VID negative") << "txtVID" << "-1" << "" << "" << vid;
        QTest::newRow("VID empty") << "txtVID" << "" << "" << "" << vid;
        QTest::newRow("VID not hex") << "txtVID" << "2g9d" << "" << "" << vid;
        QTest::newRow("VID before PID") << "txtVID" << "x" << "txtPID" << "x" << vid;
        QTest::newRow("PID too large") << "txtPID" << "1ffff" << "" << "" << pid;
        QTest::newRow("PID before address") << "txtPID" << "" << "txtAddr" << "x" << pid;
        QTest::newRow("address prefix only") << "txtAddr" << "0x" << "" << "" << address;
        QTest::newRow("address upper-case X") << "txtAddr" << "0X100" << "" << "" << address;
        QTest::newRow("address before size") << "txtAddr" << "-5" << "txtSize" << "x" << address;
        QTest::newRow("size not a number") << "txtSize" << "64k" << "" << "" << size;
        QTest::newRow("size before block") << "txtSize" << "" << "txtBlockSize" << "" << size;
        QTest::newRow("block not a number") << "txtBlockSize" << "0x1g" << "" << "" << block;
        // Both "0" here and "0x0" in the next row parse as zero and get the zero message, not a
        // parse error.
        QTest::newRow("block zero") << "txtBlockSize" << "0" << "" << ""
                                    << "'Transfer block size' must not be 0.";
        QTest::newRow("block zero before sizes") << "txtBlockSize" << "0x0" << "txtSize" << "0" << "'Transfer block size' must not be 0.";
        const QString tooLarge = QStringLiteral("'Transfer block size' must not be larger than 0xFFFFFF.");
        // The area size is set to the same value, so the block size can only be rejected by its
        // upper limit.
        QTest::newRow("block just above 0xFFFFFF") << "txtBlockSize" << "0x1000000" << "txtSize" << "0x1000000"
                                                   << tooLarge;
        QTest::newRow("block 0x7FFFFFFF") << "txtBlockSize" << "0x7FFFFFFF" << "txtSize" << "0x7FFFFFFF" << tooLarge;
        QTest::newRow("block above 0x7FFFFFFF") << "txtBlockSize" << "0x80000000" << "txtSize" << "0x80000000"
                                                << tooLarge;
        // 4294967295 is written in decimal and still gets the upper-limit message rather than a
        // parse error.
        QTest::newRow("block 0xFFFFFFFF before sizes") << "txtBlockSize" << "4294967295" << "" << "" << tooLarge;
        // 0xFFFFFF itself passes the limit and then fails against the default area size of
        // 0x00010000.
        QTest::newRow("block 0xFFFFFF on to sizes") << "txtBlockSize" << "0xFFFFFF" << "" << "" << larger;
        // A zero area with block size 1 fails the comparison check, so a zero area has no message
        // of its own.
        QTest::newRow("area size 0") << "txtSize" << "0" << "txtBlockSize" << "1" << larger;
        QTest::newRow("block larger than area") << "txtBlockSize" << "0x20000" << "" << "" << larger;
        // 0x3000 is 12288, which is at most 65536, but 65536 / 12288 is about 5.33, so the
        // multiple check fails.
        QTest::newRow("not a multiple") << "txtBlockSize" << "0x3000" << "" << "" << multiple;
        QTest::newRow("multiple before direction") << "txtBlockSize" << "0x3000" << "chkInput" << "off" << multiple;
        QTest::newRow("neither direction") << "chkInput" << "off" << "chkOutput" << "off" << direction;
        // The "with verify" tag makes inputChecks also tick chkVerify; the direction message still
        // comes first.
        QTest::newRow("neither direction, with verify") << "chkInput" << "off" << "chkOutput" << "off"
                                                        << direction;
        // Verify passes only with both Input and Output on, so turning off either one gives the
        // same message.
        QTest::newRow("verify with output only") << "chkVerify" << "on" << "chkInput" << "off" << verify;
        QTest::newRow("verify with input only") << "chkVerify" << "on" << "chkOutput" << "off" << verify;
    }

    void inputChecks()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(QString, field2);
        QFETCH(QString, value2);
        QFETCH(QString, message);
        MainWindow window;
        // Empty names are skipped. A check box found by name is set on or off; any other name must
        // be a line edit, which gets the text.
        auto set = [&](const QString& name, const QString& text) {
            if (name.isEmpty())
                return;
            if (auto* box = window.findChild<QCheckBox*>(name))
                box->setChecked(text == QLatin1String("on"));
            else
                child<QLineEdit>(window, qPrintable(name))->setText(text);
        };
        set(field, value);
        set(field2, value2);
        // Rows can only carry two fields, so the third setting is taken from the data tag.
        if (QByteArray(QTest::currentDataTag()).contains("with verify"))
            child<QCheckBox>(window, "chkVerify")->setChecked(true);

        BoxAnswer* answer = clickStart(window, QMessageBox::Ok);
        // Exactly one box: an input error ends the start without anything further.
        QTRY_COMPARE(answer->boxes, 1);
        QCOMPARE(answer->title, QStringLiteral("Error"));
        QCOMPARE(answer->text, message);
        QCOMPARE(startText(window), QStringLiteral("Start"));
        // Line edits keep the text as typed after the error; check boxes are not compared.
        if (!field.startsWith(QLatin1String("chk")))
            QCOMPARE(child<QLineEdit>(window, qPrintable(field))->text(), value);  // kept as typed
    }

    // An empty design path asks a question before any later check, even though the address here is
    // invalid too.
    void emptyDesignAsksFirst()
    {
        MainWindow window;
        child<QLineEdit>(window, "txtDesign")->clear();
        child<QLineEdit>(window, "txtAddr")->setText(QStringLiteral("bad"));

        BoxAnswer* no = clickStart(window, QMessageBox::No);
        QTRY_COMPARE(no->boxes, 1);
        QCOMPARE(no->title, QStringLiteral("Question"));
        QCOMPARE(no->text, QStringLiteral("Skip FPGA programming (just reset FPGA) ?"));
        // Waiting 100 ms gives a second box time to appear; the count must stay at 1.
        QTest::qWait(100);
        QCOMPARE(no->boxes, 1);  // no message after No
        QCOMPARE(startText(window), QStringLiteral("Start"));
        // Deleting the first answerer stops its timer, so it cannot answer the next question with
        // No.
        delete no;

        // Yes goes on with the checks that follow the design.
        BoxAnswer* yes = new BoxAnswer(QMessageBox::Yes);
        yes->setParent(&window);
        // The click is queued and runs once QTRY_COMPARE spins the event loop. The answerer then
        // clicks Yes on the question and the first button on the error that follows.
        QTimer::singleShot(0, &window, [&] { QTest::mouseClick(child<QPushButton>(window, "btnStart"), Qt::LeftButton); });
        // Two boxes: the question, then the address error.
        QTRY_COMPARE(yes->boxes, 2);
        QCOMPARE(yes->text, QStringLiteral("Invalid address."));
    }

    // A full run against the host with the written design and verify on; every box is answered
    // with OK.
    void runFillsTheLabelsAndStops()
    {
        MainWindow window;
        window.show();
        child<QLineEdit>(window, "txtDesign")->setText(design);
        child<QCheckBox>(window, "chkVerify")->setChecked(true);
        BoxAnswer* answer = clickStart(window, QMessageBox::Ok);
        // The button reads Stop as soon as the click returns, before any status arrives.
        QCOMPARE(startText(window), QStringLiteral("Stop"));

        QTRY_COMPARE(label(window, "lblInfo"), QStringLiteral("Serial: OX7E41A0000001 | UserId: "));
        QCOMPARE(label(window, "lblInfo2"), QStringLiteral("Derivate: VKA12-S | V:P: 2a9d:7e41 | Firmware: 1.4.0"));
        QTRY_VERIFY(!label(window, "lblCurrentSpeed").isEmpty());
        // Digits with three decimals, then a unit letter or a blank before B/s.
        const QRegularExpression speed(QStringLiteral("^\\d+\\.\\d{3} [ kMG]B/s$"));
        QVERIFY2(speed.match(label(window, "lblCurrentSpeed")).hasMatch(), qPrintable(label(window, "lblCurrentSpeed")));
        // The elapsed time must stay under ten seconds this early in the run.
        const QRegularExpression amount(QStringLiteral("^\\d+\\.\\d{3} [ kMGT]B, 00:00:0\\d$"));
        QVERIFY2(amount.match(label(window, "lblAmount")).hasMatch(), qPrintable(label(window, "lblAmount")));

        // After the warm-up the line carries the extremes.
        const QRegularExpression warm(
            QStringLiteral("^\\d+\\.\\d{3} [ kMG]B/s, \\(min: \\d+\\.\\d{3} [ kMG]B/s, max: \\d+\\.\\d{3} [ kMG]B/s\\)$"));
        // Waits up to 10 s for the warm-up to end and the extremes to appear.
        QTRY_VERIFY_WITH_TIMEOUT(warm.match(label(window, "lblCurrentSpeed")).hasMatch(), 10000);

        QTest::mouseClick(child<QPushButton>(window, "btnStart"), Qt::LeftButton);
        QCOMPARE(startText(window), QStringLiteral("Start"));
        QTest::qWait(200);
        // Stopping by hand raises no box.
        QCOMPARE(answer->boxes, 0);
    }

    // Each figure of a report lands in its own place: the warm-up line carries only the current
    // speed, the warm line the extremes in their order.
    void statusLinesShowTheReportedFigures()
    {
        // Drives the labels directly by emitting status from the window's SpeedTest child, with no
        // device involved.
        MainWindow window;
        auto* test = window.findChild<SpeedTest*>();
        QVERIFY(test != nullptr);

        Status warmingUp;
        // 1536 B/s is shown as 1536 / 1024 = 1.500 kB/s.
        warmingUp.current = warmingUp.sample = 1536.0;
        // 1024 bytes stays in bytes, with a blank unit letter, which gives the two spaces before
        // B.
        warmingUp.bytes = 1024;
        // 3725 s is 1 h 2 min 5 s, shown as 01:02:05.
        warmingUp.seconds = 3725;
        Q_EMIT test->status(warmingUp);
        QCOMPARE(label(window, "lblCurrentSpeed"), QStringLiteral("1.500 kB/s"));
        QCOMPARE(label(window, "lblAmount"), QStringLiteral("1024.000  B, 01:02:05"));

        Status warm;
        warm.valid = true;
        warm.current = warm.sample = 3.0 * 1048576;
        warm.min = 1.5 * 1048576;
        // Min and max are scaled separately: 1.5 MiB/s shows as MB/s, and 4 GiB/s as 4.000 GB/s.
        warm.max = 4.0 * 1073741824;
        // 5 << 40 bytes is 5 TiB, shown as 5.000 TB.
        warm.bytes = uint64_t{5} << 40;
        warm.seconds = 59;
        Q_EMIT test->status(warm);
        QCOMPARE(label(window, "lblCurrentSpeed"), QStringLiteral("3.000 MB/s, (min: 1.500 MB/s, max: 4.000 GB/s)"));
        QCOMPARE(label(window, "lblAmount"), QStringLiteral("5.000 TB, 00:00:59"));
    }

    void boardTextsFillOnlyTheirOwnSlots()
    {
        // The board texts contain %1 and %2, and the labels must show them exactly as given.
        host.emplace(std::vector<std::string>{"serial=S%2,userid=u%1,derivate-text=50%1off"});
        {
            MainWindow window;
            child<QLineEdit>(window, "txtDesign")->setText(design);
            clickStart(window, QMessageBox::Ok);
            QTRY_COMPARE(label(window, "lblInfo"), QStringLiteral("Serial: S%2 | UserId: u%1"));
            QCOMPARE(label(window, "lblInfo2"), QStringLiteral("Derivate: 50%1off | V:P: 2a9d:7e41 | Firmware: 1.4.0"));
        }
        // Puts the default host back for the tests that follow.
        host.emplace();
    }

    void aboutBoxIsTheSharedOneAtThisProgramsHeight()
    {
        MainWindow window;
        QSize size;
        QString title;
        QImage logo;
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            // Waits until the dialog is visible before reading its size.
            if (about == nullptr || !about->isVisible())
                return;
            // Stopping first means the values are read only once.
            poll.stop();
            size = about->size();
            title = about->findChild<QLabel*>(QStringLiteral("label"))->text();
            logo = about->findChild<QLabel*>(QStringLiteral("label_4"))->pixmap(Qt::ReturnByValue).toImage();
            about->accept();
        });
        poll.start(5);
        // mouseClick returns only after accept() closes the dialog, so the values below have
        // already been filled in.
        QTest::mouseClick(child<QPushButton>(window, "btnAbout"), Qt::LeftButton);
        QCOMPARE(title, QStringLiteral("Orvex Performance Monitor 1.0"));
        QCOMPARE(size, QSize(476, 166));
        QVERIFY(!logo.isNull());
        // The logo is compared pixel by pixel with the image loaded from ABOUT_LOGO, after
        // converting that image to the label's format.
        QCOMPARE(logo, QImage(QStringLiteral(ABOUT_LOGO)).convertToFormat(logo.format()));
    }

    void workerFailureStopsWithItsText()
    {
        MainWindow window;
        // VID 1234 passes the input checks, so the error comes from the run itself.
        child<QLineEdit>(window, "txtVID")->setText(QStringLiteral("1234"));
        BoxAnswer* answer = clickStart(window, QMessageBox::Ok);
        QTRY_COMPARE(answer->boxes, 1);
        QCOMPARE(answer->title, QStringLiteral("Error"));
        QCOMPARE(answer->text, QStringLiteral("No matching devices detected."));
        // After the failure the button is back to Start.
        QCOMPARE(startText(window), QStringLiteral("Start"));
    }

    void closingTheWindowWhileRunningEndsTheWorker()
    {
        {
            // The window is destroyed in this inner scope while its run is still going.
            MainWindow window;
            child<QLineEdit>(window, "txtDesign")->setText(design);
            clickStart(window, QMessageBox::Ok);
            // Waits until the first amount is shown, so the run has started before the window
            // closes.
            QTRY_VERIFY(!label(window, "lblAmount").isEmpty());
        }
        // Checks that the host's "list" control output contains " free " once the window is gone.
        QVERIFY(host->control("list").find(" free ") != std::string::npos);
    }
};

// QTEST_MAIN creates the QApplication that the widgets need and runs every private slot in order.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
