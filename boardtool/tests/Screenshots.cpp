// Opens a board of the running simulated host through the device selector of the real main
// window and grabs the selector, the window, the About box and the design converter into PNG
// files in the folder given as the first argument: boardtool-selector.png, boardtool-main.png,
// boardtool-about.png and boardtool-converter.png. Prints the size at which each one opened.
#include "MainWindow.h"
#include "ModalDriver.h"

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include <cstdio>

namespace {

// Saves what the widget shows, once it has been painted on the display.
bool grab(QWidget* widget, const QString& file)
{
    QTest::qWait(300);
    std::printf("%s: %d x %d\n", qPrintable(QFileInfo(file).fileName()), widget->width(), widget->height());
    return widget->grab().save(file);
}

}  // namespace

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
        selector->findChild<QListWidget*>("listDevices")->setCurrentRow(0);
        grabbed = grab(selector, folder + "/boardtool-selector.png");
        selector->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    });
    window.findChild<QAction*>("actionOpenDevice")->trigger();
    if (!grabbed || !driver.unexpected.isEmpty()) {
        qCritical("no board opened: %s", qPrintable(driver.unexpected.join("; ")));
        return 1;
    }
    driver.stop();
    if (!grab(&window, folder + "/boardtool-main.png"))
        return 1;

    struct Dialog {
        const char* action;
        const char* className;
        const char* file;
    };
    for (const Dialog& dialog : {Dialog{"actionAbout", "About", "/boardtool-about.png"},
                                 Dialog{"actionConvertDesign", "DesignConverter", "/boardtool-converter.png"}}) {
        ModalDriver shown;
        bool saved = false;
        shown.then(dialog.className, [&](QWidget* widget) {
            saved = grab(widget, folder + dialog.file);
            static_cast<QDialog*>(widget)->accept();
        });
        window.findChild<QAction*>(dialog.action)->trigger();
        if (!saved || !shown.unexpected.isEmpty()) {
            qCritical("%s not grabbed: %s", dialog.className, qPrintable(shown.unexpected.join("; ")));
            return 1;
        }
    }
    QTest::qWait(1500);  // on the display a moment longer, for a picture of the whole screen
    return 0;
}
