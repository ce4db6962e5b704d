// The device selector on its own, against an in-process simulated host.
#include <SimHost.h>

#include "DeviceSelector.h"
#include "HostState.h"
#include "ModalDriver.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include <memory>
#include <optional>

class DeviceSelectorTest : public QObject {
    Q_OBJECT

private:
    // The host is an optional so that each test can build a fresh one in start and cleanup can
    // destroy it.
    std::optional<simhost::testing::SimHost> host;
    std::unique_ptr<DeviceSelector> selector;
    // Makes the selector after the host's fault, if any; the boxes of its first listing are
    // answered by `opening`, and without it none may come. Only one driver may run at a time.
    void start(std::vector<std::string> boards, ModalDriver* opening = nullptr, const std::string& fault = {})
    {
        // emplace replaces any host left from earlier. The fault is installed before the selector
        // exists because the selector lists boards while it is being constructed.
        host.emplace(std::move(boards));
        if (!fault.empty())
            host->control(fault);
        // Without a caller's driver, a local one with nothing queued is used, so any box during
        // the first listing counts as unexpected.
        std::optional<ModalDriver> none;
        if (opening == nullptr)
            opening = &none.emplace();
        selector = std::make_unique<DeviceSelector>(nullptr);
        QVERIFY2(opening->finished(), "an expected box never came");
        QCOMPARE(opening->unexpected, QStringList());
    }

    QListWidget* list() { return selector->findChild<QListWidget*>("listDevices"); }
    QPushButton* ok()
    {
        return selector->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
    }

    QStringList rows()
    {
        QStringList texts;
        for (int i = 0; i < list()->count(); ++i)
            texts << list()->item(i)->text();
        return texts;
    }

    // Types ids and clicks Rescan; boxes are answered by the driver.
    void rescanWith(const QString& vid, const QString& pid, ModalDriver& driver)
    {
        selector->findChild<QLineEdit*>("txtVID")->setText(vid);
        selector->findChild<QLineEdit*>("txtPID")->setText(pid);
        selector->findChild<QPushButton*>("btnRescan")->click();
        QVERIFY2(driver.finished(), "an expected box never came");
        QCOMPARE(driver.unexpected, QStringList());
    }

private slots:
    // The selector is destroyed before the host, so the boards it holds open are released while
    // the host still exists.
    void cleanup()
    {
        selector.reset();
        host.reset();
    }

    void listsEveryBoardOpenInEnumerationOrder()
    {
        // Boards without ids get the selector's default ids, 2a9d:7e41, so board C (0001:0002) is
        // neither listed nor opened. Every listed board stays "in use" until the next listing or
        // until the selector closes. OK stays disabled until a row is chosen.
        start({"serial=A,userid=bench 1", "serial=B", "0001:0002,serial=C"});
        QCOMPARE(selector->windowTitle(), QString("Please select device"));
        QCOMPARE(selector->size(), QSize(455, 300));
        QCOMPARE(rows(), QStringList({"Serial: A - (UserId: bench 1)", "Serial: B - (UserId: )"}));
        QCOMPARE(boardUse(*host, "A"), std::string("in use"));
        QCOMPARE(boardUse(*host, "B"), std::string("in use"));
        QCOMPARE(boardUse(*host, "C"), std::string("free"));
        QVERIFY(!ok()->isEnabled());
        QVERIFY(!selector->selectedDevice());
    }

    void boardTextsAreShownAsTheyAre()
    {
        // The % sequences come through unchanged, so the board texts are not run through any
        // argument formatting.
        start({"serial=S%2,userid=u%1"});
        QCOMPARE(rows(), QStringList({"Serial: S%2 - (UserId: u%1)"}));
    }

    void invalidIdsAreRefused_data()
    {
        QTest::addColumn<QString>("vid");
        QTest::addColumn<QString>("pid");
        QTest::addColumn<QString>("box");
        // The bad values are: too large for 16 bits, negative, not hex, and empty. Each is tried
        // as the VID and as the PID, giving eight rows.
        for (const char* bad : {"10000", "-1", "xyz", ""}) {
            QTest::addRow("vid '%s'", bad) << bad << "7e41" << "Error: Invalid VID.";
            QTest::addRow("pid '%s'", bad) << "2a9d" << bad << "Error: Invalid PID.";
        }
    }

    // A refused id shows exactly one box, empties the list, disables OK, drops the selection and
    // releases the board that was listed.
    void invalidIdsAreRefused()
    {
        QFETCH(QString, vid);
        QFETCH(QString, pid);
        QFETCH(QString, box);
        start({"serial=A"});
        list()->setCurrentRow(0);
        ModalDriver driver;
        driver.thenBox();
        rescanWith(vid, pid, driver);
        QCOMPARE(driver.boxes, QStringList({box}));
        QCOMPARE(list()->count(), 0);
        QVERIFY(!ok()->isEnabled());
        QVERIFY(!selector->selectedDevice());
        QCOMPARE(boardUse(*host, "A"), std::string("free"));
    }

    void idsInCapitalsAndOtherIds()
    {
        // Hex is read in either case, and short forms such as "ff" and "A0B" mean 00ff:0a0b.
        // Listing other ids releases board A. Ids matching no board give an empty list with no
        // box.
        start({"serial=A", "00ff:0a0b,serial=Z"});
        ModalDriver none;
        rescanWith("2A9D", "7E41", none);
        QCOMPARE(rows(), QStringList({"Serial: A - (UserId: )"}));
        rescanWith("ff", "A0B", none);
        QCOMPARE(rows(), QStringList({"Serial: Z - (UserId: )"}));
        QCOMPARE(boardUse(*host, "A"), std::string("free"));
        rescanWith("1234", "5678", none);
        QCOMPARE(rows(), QStringList());
        QVERIFY(!ok()->isEnabled());
    }

    void okFollowsTheSelectionAndRescanClearsIt()
    {
        start({"serial=A", "serial=B"});
        // Choosing a row enables OK, and selectedDevice returns that row's board. A rescan clears
        // the choice even when the same two boards come back.
        list()->setCurrentRow(1);
        QVERIFY(ok()->isEnabled());
        QCOMPARE(selector->selectedDevice()->info().getSerialNumber(), std::string("B"));
        ModalDriver none;
        rescanWith("2a9d", "7e41", none);
        QVERIFY(!ok()->isEnabled());
        QVERIFY(!selector->selectedDevice());
        QCOMPARE(rows().size(), 2);
    }

    void okReturnsTheChosenBoardAndClosesTheOthers()
    {
        start({"serial=A", "serial=B"});
        list()->setCurrentRow(1);
        // Once accepted, the returned pointer keeps the chosen board open after the selector is
        // destroyed, and the unchosen board is released.
        ok()->click();
        QCOMPARE(selector->result(), int(QDialog::Accepted));
        const std::shared_ptr<orvex::Device> chosen = selector->selectedDevice();
        selector.reset();
        QCOMPARE(chosen->info().getSerialNumber(), std::string("B"));
        QCOMPARE(boardUse(*host, "A"), std::string("free"));
        QCOMPARE(boardUse(*host, "B"), std::string("in use"));
    }

    void doubleClickAccepts()
    {
        start({"serial=A", "serial=B"});
        selector->show();
        // Mouse events need an exposed window. The single click selects row 1 before the double
        // click accepts it.
        QVERIFY(QTest::qWaitForWindowExposed(selector.get()));
        QWidget* rowsArea = list()->viewport();
        const QPoint at = list()->visualItemRect(list()->item(1)).center();
        QTest::mouseClick(rowsArea, Qt::LeftButton, {}, at);
        QTest::mouseDClick(rowsArea, Qt::LeftButton, {}, at);
        QCOMPARE(selector->result(), int(QDialog::Accepted));
        QCOMPARE(selector->selectedDevice()->info().getSerialNumber(), std::string("B"));
    }

    void cancelClosesEveryBoard()
    {
        start({"serial=A", "serial=B"});
        list()->setCurrentRow(0);
        // Cancelling and then destroying the selector releases every listed board, including the
        // one that was chosen.
        selector->reject();
        selector.reset();
        QCOMPARE(boardUse(*host, "A"), std::string("free"));
        QCOMPARE(boardUse(*host, "B"), std::string("free"));
    }

    void failedOpeningEndsTheListing()
    {
        ModalDriver opening;
        opening.thenBox();
        // The enumeration opens each board once to try it; the second opening of B is refused.
        start({"serial=A", "serial=B"}, &opening, "fault OpenDevice board=B skip=1 error=5");
        // The refused opening shows a box containing "System error", and the list stays empty.
        QVERIFY2(opening.boxes.value(0).contains("System error"), qPrintable(opening.boxes.join("")));
        QCOMPARE(list()->count(), 0);
        // The board opened before the failure stays open until the next listing.
        QCOMPARE(boardUse(*host, "A"), std::string("in use"));
        // A later rescan opens both boards again and lists them, so the failure does not stop the
        // next listing.
        ModalDriver none;
        rescanWith("2a9d", "7e41", none);
        QCOMPARE(rows().size(), 2);
    }
};

// QTEST_MAIN creates the application object that the dialog and its widgets need.
QTEST_MAIN(DeviceSelectorTest)
#include "DeviceSelectorTest.moc"
