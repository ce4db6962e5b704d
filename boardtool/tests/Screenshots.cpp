// Opens a board of the running simulated host through the device selector of the real main
// window and grabs the selector and the window into PNG files: boardtool-selector.png and
// boardtool-main.png in the folder given as the first argument.
#include "MainWindow.h"
#include "ModalDriver.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc != 2) {
        qCritical("usage: boardtool_screenshots OUTPUT-FOLDER");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return 1;

    bool grabbed = false;
    ModalDriver driver;
    driver.then("DeviceSelector", [&](QWidget* selector) {
        auto* list = selector->findChild<QListWidget*>("listDevices");
        list->setCurrentRow(0);
        QTest::qWait(300);  // painted on the display before it is grabbed
        grabbed = selector->grab().save(folder + "/boardtool-selector.png");
        selector->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    });
    window.findChild<QAction*>("actionOpenDevice")->trigger();
    if (!grabbed || !driver.unexpected.isEmpty()) {
        qCritical("no board opened: %s", qPrintable(driver.unexpected.join("; ")));
        return 1;
    }
    QTest::qWait(300);
    if (!window.grab().save(folder + "/boardtool-main.png"))
        return 1;
    QTest::qWait(1500);  // on the display a moment longer, for a picture of the whole screen
    return 0;
}
