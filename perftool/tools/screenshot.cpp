// Shows the main window on the current display, starts a test with the default form (run it
// beside the example design, against a running simulated host) and, once the plot has a curve
// and the speed line its extremes, grabs the window into DIR/perftool-main.png. Stays a moment
// after the grab so that the whole display can be taken too.
#include "MainWindow.h"

#include <QApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: perftool_screenshot DIR\n");
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/perftool-main.png");
    MainWindow window;
    window.show();
    QTimer::singleShot(300, &window, [&window] { window.findChild<QPushButton*>(QStringLiteral("btnStart"))->click(); });
    // Past the warm-up of 2 s and with 4 s of samples in the plot.
    QTimer::singleShot(4500, &window, [&window, file] {
        if (!window.grab().save(file))
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        std::printf("%s\n%s\n%s\n", qPrintable(window.findChild<QLabel*>(QStringLiteral("lblInfo"))->text()),
                    qPrintable(window.findChild<QLabel*>(QStringLiteral("lblCurrentSpeed"))->text()),
                    qPrintable(window.findChild<QLabel*>(QStringLiteral("lblAmount"))->text()));
    });
    QTimer::singleShot(6000, &application, &QApplication::quit);
    return application.exec();
}
